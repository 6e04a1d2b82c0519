/*
 * Splits an absolute address into a lower-cased scheme and host, the port digits, the path and the
 * trailing query and fragment text. It uses plain ASCII checks and rejects what it cannot read
 * instead of guessing. default_port supplies the implied port for the four web schemes.
 */
#include "lib/url_parts.h"

#include <algorithm>

namespace lorvex {

namespace {

// ASCII only, so the result never depends on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  // DEL or any byte below 0x20 anywhere rejects the whole address, not only the scheme.
  for (const char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (const char c : url.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  UrlParts parts;
  parts.scheme = lowered(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    // A backslash also ends the authority, as a slash would.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    rest.remove_prefix(authority.size());
    // User information up to the last '@' is dropped, so only the host and port remain.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    // Only a colon after the last ']' starts a port. "[::1]:8080" gives host "[::1]" and port
    // "8080", while "[::1]" alone has no port.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    // An empty port, as in "host:", passes this check.
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    parts.host = lowered(host);
    parts.port = std::string(port);
  }
  const std::size_t end_of_path = rest.find_first_of("?#");
  parts.path = std::string(rest.substr(0, end_of_path));
  if (end_of_path != std::string_view::npos) parts.rest = std::string(rest.substr(end_of_path));
  return parts;
}

// Expects the lower-case scheme that split_url produces.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

}  // namespace lorvex
