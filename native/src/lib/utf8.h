#pragma once
#include <string>
#include <string_view>

namespace lorvex {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace lorvex
