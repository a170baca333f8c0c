#pragma once
// Result<T, E>: a value or a typed error, for failures that outside input can cause. This
// is the one result template of the library: the client core and the Lua layer name it
// with their own error types. Errors are values, never exceptions, so a failure crosses
// tasks and the Lua boundary like any other value.
//
// An error enters as itself (`return ParseError::Kind::UnexpectedEOF;`), as anything that
// converts to E but not to T, or marked (`return Err(RemoteError{status});`) where the
// value type could take it too. `value()` on an error (or `error()` on a value) is a bug
// of the caller and ends in `internal_error`.

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "list/types.hpp"

namespace sorvane {

// Marks an error on its way into a Result.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

namespace detail {
// Converts to the error type and could not be taken for a value: an error's kind, say.
template <class F, class T, class E>
concept ErrorLike = !std::same_as<std::remove_cvref_t<F>, E> && std::convertible_to<F, E> &&
                    !std::convertible_to<F, T> && !std::same_as<std::remove_cvref_t<F>, T>;
}  // namespace detail

template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a Result needs distinct value and error types");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class F>
    requires detail::ErrorLike<F, T, E>
  Result(F&& error) : v_(std::in_place_index<1>, E(std::forward<F>(error))) {}  // NOLINT
  template <class F>
    requires std::constructible_from<E, F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    SORVANE_CHECK(ok(), "assertion failed: value of an error result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    SORVANE_CHECK(ok(), "assertion failed: value of an error result");
    return std::get<0>(v_);
  }
  T&& value() && {
    SORVANE_CHECK(ok(), "assertion failed: value of an error result");
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return std::get<1>(v_);
  }
  const E& error() const& {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return std::get<1>(v_);
  }
  E&& error() && {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// A success that carries no value.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, E> && std::convertible_to<F, E>)
  Result(F&& error) : error_(E(std::forward<F>(error))) {}  // NOLINT
  template <class F>
    requires std::constructible_from<E, F>
  Result(Err<F> e) : error_(E(std::move(e.error))) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return *error_;
  }
  const E& error() const& {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return *error_;
  }
  E&& error() && {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful result");
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace sorvane
