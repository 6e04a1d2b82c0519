#pragma once
// Paths as the commands see them: UTF-8 text on one side, the system's own path
// form on the other (UTF-16 on Windows, bytes on Linux). Every conversion between
// the two goes through here: a path made from a narrow string is not read as
// UTF-8 on Windows.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace lorvex {

// UTF-8 text as a path; on Windows each invalid sequence becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text; each piece that is not valid Unicode (bytes on Linux,
// an unpaired surrogate on Windows) becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// `folder`, the system's separator unless `folder` already ends in "/" or "\",
// then `name`: joined as text, so an absolute name never replaces the folder.
std::filesystem::path join_name(const std::filesystem::path& folder, std::string_view name);

// Whether a path or a name holds a NUL: the system would take it for the end of
// the text and name another file.
bool has_nul(const std::filesystem::path& path);
bool has_nul(std::string_view text);
inline bool has_nul(const std::string& text) { return has_nul(std::string_view(text)); }

// The longest file name the file systems take: 255 bytes on Linux, 255 UTF-16
// units on Windows.
inline constexpr std::size_t kMaxNameLength = 255;

// A UTF-8 name's length as the system counts it against kMaxNameLength.
std::size_t name_length(std::string_view name);

}  // namespace lorvex
