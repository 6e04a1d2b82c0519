/*
 * Decides which names the page and peers may use for files, and rewrites a peer's name for disk.
 * It works byte by byte on UTF-8 text and gives the same answers on every platform. A received
 * name is refused when it is empty, "." or "..", holds a colon, or names a Windows device.
 */
#include "lib/file_names.h"

#include <array>

namespace lorvex {

bool is_bare_data_file_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

std::string_view final_component(std::string_view requested) {
  std::size_t cut = requested.find_last_of("/\\");
  return cut == std::string_view::npos ? requested : requested.substr(cut + 1);
}

bool is_device_name(std::string_view name) {
  // The stem ends at the first dot, so "nul.tar.gz" gives "nul". "Com1 .txt" gives "Com1 ", which
  // loses its trailing space and then matches as "COM1".
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto reserved : kPlain) {
    if (upper == reserved) return true;
  }
  // A bare "COM" is three bytes and is not a device. "COM10" has a two-byte tail that is no
  // superscript, so it passes.
  if (upper.size() < 4) return false;
  std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

std::string_view without_trailing_dots_and_spaces(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

bool is_acceptable_received_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find(':') != std::string_view::npos) return false;
  return !is_device_name(name);
}

namespace {

// The length of the character at the start of `text` when it is one that a
// received name may not hold, else 0. The text is UTF-8.
std::size_t unsafe_character(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Only 0x01 to 0x1F and 0x7F count, so a NUL byte is left as it is.
  if ((byte(0) >= 0x01 && byte(0) <= 0x1F) || byte(0) == 0x7F) return 1;
  // U+0080 to U+009F
  if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
  // U+202A to U+202E and U+2066 to U+2069
  if (text.size() >= 3 && byte(0) == 0xE2 &&
      ((byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) || (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9)))
    return 3;
  return 0;
}

}  // namespace

std::string safe_received_name(std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  std::size_t at = 0;
  // Only the leading run of dots changes: "..x.y" becomes "__x.y".
  for (; at < name.size() && name[at] == '.'; ++at) safe.push_back('_');
  while (at < name.size()) {
    // A whole unsafe sequence becomes one underscore, so a three-byte bidi override shrinks to one
    // byte. Any other byte is copied unchanged.
    if (const std::size_t length = unsafe_character(name.substr(at)); length > 0) {
      safe.push_back('_');
      at += length;
    } else {
      safe.push_back(name[at++]);
    }
  }
  return safe;
}

}  // namespace lorvex
