#pragma once
// Result<T, E>: a value or a typed error, for failures that outside input can cause.
// `value()` on an error (or `error()` on a value) is an engine bug and ends in
// `internal_error`.

#include <type_traits>
#include <utility>
#include <variant>

#include "list/types.hpp"

namespace sorvane {

template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a Result needs distinct value and error types");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    SORVANE_CHECK(ok(), "assertion failed: value of an error result");
    return std::get<0>(v_);
  }
  T&& value() && {
    SORVANE_CHECK(ok(), "assertion failed: value of an error result");
    return std::get<0>(std::move(v_));
  }
  const E& error() const {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return std::get<1>(v_);
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace sorvane
