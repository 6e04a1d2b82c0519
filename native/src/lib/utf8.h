#pragma once
#include <string>
#include <string_view>

namespace lorvex {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-16 to UTF-8 into `out`; false when it holds an unpaired surrogate.
bool utf16_to_utf8(std::u16string_view units, std::string& out);

}  // namespace lorvex
