/*
 * Holds either a value or an error. expected<T, E> keeps one of them in a variant, with index 0
 * for the value and 1 for the error. expected<void, E> keeps only an optional error and a flag.
 * Wrapping an error in unexpected picks the error side, and a plain value picks the value side.
 * Access is unchecked, so callers test has_value or the bool conversion before dereferencing or
 * asking for the error.
 */
#pragma once
// A small stand-in for std::expected for compilers whose standard library
// withholds it (clang 14 with libstdc++ 12, used for the fuzz build). Only what
// this code base uses: values, errors, access and conversion.
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace lorvex {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default-constructs the value, so only a default-constructible T gets an argument-free success.
  constexpr expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  // Leaving out expected itself keeps copies and moves of an expected from being taken as a new
  // value.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected>)
  constexpr expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The error converts from G to E, so, for example, an unexpected<const char*> can fill an
  // expected whose E is std::string.
  template <class G>
  constexpr expected(const unexpected<G>& e) : state_(std::in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : state_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const { return state_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& operator*() & { return *std::get_if<0>(&state_); }
  constexpr const T& operator*() const& { return *std::get_if<0>(&state_); }
  constexpr T&& operator*() && { return std::move(*std::get_if<0>(&state_)); }
  constexpr T* operator->() { return std::get_if<0>(&state_); }
  constexpr const T* operator->() const { return std::get_if<0>(&state_); }
  constexpr T& value() & { return **this; }
  constexpr const T& value() const& { return **this; }
  constexpr E& error() & { return *std::get_if<1>(&state_); }
  constexpr const E& error() const& { return *std::get_if<1>(&state_); }
  constexpr E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : error_(std::in_place, e.error()), failed_(true) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : error_(std::in_place, std::move(e).error()), failed_(true) {}

  constexpr bool has_value() const { return !failed_; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void operator*() const {}
  constexpr E& error() & { return *error_; }
  constexpr const E& error() const& { return *error_; }
  constexpr E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
  bool failed_ = false;
};

}  // namespace lorvex
