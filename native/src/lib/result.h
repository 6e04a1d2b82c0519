#pragma once
// Every command and platform step yields its value or exactly one error text.
#include <expected>
#include <string>

namespace lorvex {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace lorvex
