#pragma once
// Stand-in for the core's link rules until they land on main; removed then.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace lorvex {

inline std::string origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, std::min(rest.find('/'), std::min(rest.find('?'), rest.find('#'))));
  if (rest.find('@') != std::string_view::npos || rest.empty()) return {};
  std::string host(rest);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host;
}

inline bool top_frame_may_show(std::string_view url, std::string_view own_origin) { return origin_of(url) == own_origin; }

}  // namespace lorvex
