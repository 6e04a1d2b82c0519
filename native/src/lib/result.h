#pragma once
// Every command and platform step yields its value or exactly one error text.
#include <expected>
#include <string>

#if !defined(__cpp_lib_expected)
#include "lib/expected_fallback.h"
#endif

namespace lorvex {

#if defined(__cpp_lib_expected)
using std::expected;
using std::unexpected;
#endif

template <class T>
using Result = expected<T, std::string>;

inline unexpected<std::string> fail(std::string text) { return unexpected<std::string>(std::move(text)); }

}  // namespace lorvex
