// Result<T>: a value or the LuaError that stands for its failure. Binding code returns
// these instead of throwing, so that failures reach Lua only through the raising entry.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "ffi/lua/bind/error.hpp"

namespace velmar::ffi::lua {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(LuaError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const LuaError& error() const& { return std::get<1>(v_); }
  LuaError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, LuaError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(LuaError error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }
  const LuaError& error() const& { return *error_; }
  LuaError&& error() && { return std::move(*error_); }

 private:
  std::optional<LuaError> error_;
};

}  // namespace velmar::ffi::lua
