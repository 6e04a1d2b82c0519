/*
 * Decides from a URL alone whether the top frame may show it, and what the desktop opener is
 * handed instead. external_open_for splits the URL once with split_url and picks one of two paths.
 * An http or https address with a host is rebuilt as its scheme plus an escaped remainder. A file
 * URL goes to received_file, which keeps it only when it resolves inside the downloads folder.
 */
#include "lib/link_rules.h"

#include "lib/bridge.h"
#include "lib/page_table.h"
#include "lib/path_text.h"
#include "lib/url_parts.h"

namespace lorvex {

namespace {

// What an opener is handed stays one plain address, whatever the page wrote.
std::string escaped_web_address(std::string_view url) {
  // Each control byte, space, non-ASCII byte or listed character becomes "%" and two uppercase hex
  // digits: a space (0x20) gives "%20". A "%" is kept as it is, so an escape already in the URL
  // passes unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<ExternalOpen> received_file(const UrlParts& parts, const std::filesystem::path& downloads) {
  if (!parts.has_authority || !parts.host.empty() || !parts.rest.empty()) return std::nullopt;
  std::string local = percent_decode(parts.path);
  // A decoded NUL would end the path early at the system, so the URL is refused.
  if (local.find('\0') != std::string::npos) return std::nullopt;
  // "file:///C:/Users/..." names "C:/Users/..." on Windows.
  if (local.size() >= 3 && local[0] == '/' && local[2] == ':' &&
      ((local[1] >= 'A' && local[1] <= 'Z') || (local[1] >= 'a' && local[1] <= 'z')))
    local.erase(0, 1);
  std::error_code error;
  // canonical resolves links and ".." and fails for a missing file, so the containment test below
  // compares real locations.
  const std::filesystem::path file = std::filesystem::canonical(path_from_utf8(local), error);
  if (error || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::canonical(downloads, error);
  if (error) return std::nullopt;
  const auto relative = file.lexically_relative(folder);
  // A file at /d/x/a.txt with folder /d/x gives "a.txt" and is kept; /d/y.txt gives "../y.txt" and
  // is refused.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return ExternalOpen{path_to_utf8(file), file};
}

}  // namespace

std::optional<ExternalOpen> external_open_for(std::string_view url, const std::optional<std::filesystem::path>& downloads) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  if (parts->scheme == "http" || parts->scheme == "https") {
    if (!parts->has_authority || parts->host.empty()) return std::nullopt;
    // Only the text after the scheme is escaped; the scheme is taken from split_url's parts.
    return ExternalOpen{parts->scheme + escaped_web_address(url.substr(parts->scheme.size())), std::nullopt};
  }
  if (parts->scheme != "file" || !downloads) return std::nullopt;
  return received_file(*parts, *downloads);
}

bool top_frame_may_show(std::string_view url, std::string_view own_origin) {
  // An empty own origin matches nothing, even a URL whose origin_of is also empty.
  return !own_origin.empty() && origin_of(url) == own_origin;
}

}  // namespace lorvex
