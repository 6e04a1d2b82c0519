/*
 * Converts between UTF-8 text and filesystem paths, with one implementation per platform. On
 * Windows the conversion goes through UTF-16 with the utf8 helpers. Elsewhere the bytes pass
 * through unchanged, and only path_to_utf8 replaces invalid bytes. join_name appends a name as
 * text, and name_length counts the units each system's name limit uses.
 */
#include "lib/path_text.h"

#include "lib/utf8.h"

namespace lorvex {

namespace fs = std::filesystem;

// Compares against the zero value of the native character type, so this works for wide and narrow
// paths alike.
bool has_nul(const fs::path& path) { return path.native().find(fs::path::value_type{}) != fs::path::string_type::npos; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

#if defined(_WIN32)

fs::path path_from_utf8(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  // Each UTF-16 unit is copied into a wchar_t one by one.
  return fs::path(std::wstring(units.begin(), units.end()));
}

std::string path_to_utf8(const fs::path& path) {
  const std::wstring& native = path.native();
  return utf16_to_utf8_lossy(std::u16string(native.begin(), native.end()));
}

fs::path join_name(const fs::path& folder, std::string_view name) {
  std::wstring text = folder.native();
  if (!text.empty() && text.back() != L'\\' && text.back() != L'/') text.push_back(L'\\');
  // "C:\data" and "x.txt" give "C:\data\x.txt"; a name starting with a separator is still appended
  // after the folder.
  return fs::path(text + path_from_utf8(name).native());
}

std::size_t name_length(std::string_view name) { return utf8_to_utf16(name).size(); }

#else

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return utf8_lossy(path.native()); }

fs::path join_name(const fs::path& folder, std::string_view name) {
  std::string text = folder.native();
  if (!text.empty() && text.back() != '/' && text.back() != '\\') text.push_back('/');
  text.append(name);
  return fs::path(text);
}

// On this side a name is counted in bytes.
std::size_t name_length(std::string_view name) { return name.size(); }

#endif

}  // namespace lorvex
