#pragma once
// The pieces of an absolute address that the shells' rules look at. Engines
// hand the shells normalised addresses; this reads them without trusting them.
#include <optional>
#include <string>
#include <string_view>

namespace lorvex {

struct UrlParts {
  std::string scheme;   // lower case
  bool has_authority = false;  // "//" followed the scheme
  std::string host;     // lower case, as written (percent escapes kept); "[...]" for IPv6
  std::string port;     // digits as written, or empty
  std::string path;     // as written, percent escapes kept
  std::string rest;     // "?query#fragment" as written
};

// Nothing when the address has no valid scheme, holds a control character,
// or a port that is not digits.
std::optional<UrlParts> split_url(std::string_view url);

// "80" for http and ws, "443" for https and wss, else empty.
std::string_view default_port(std::string_view scheme);

}  // namespace lorvex
