// Conversions between Lua values on the stack and C++ values.
//
// FromLua<T>::read(L, index) reads an argument and fails with the cause of a bad-argument
// error (the dispatcher adds the position and the method's name). Push<T>::push(L, value)
// pushes exactly one value. Record types (TextChange, Selection, ...) specialise both in
// ffi/lua/values.hpp.
#pragma once

#include <lua.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/lua/bind/result.hpp"

namespace velmar::ffi::lua {

template <class T>
struct FromLua;

template <class T>
struct Push;

// A Lua function argument, left where it is on the stack.
struct LuaFunction {
  int index;
};

// Any Lua value read by truthiness: nil and false are false, everything else is true.
struct Truthy {
  bool value;
};

// The Lua nil value, as a result.
struct Nil {};

// Returned by a body that pushed its results itself.
struct Pushed {
  int count;
};

// The Lua type name of the value at `index`, as Lua's type() gives it.
inline const char* lua_type_name(lua_State* L, int index) { return lua_typename(L, lua_type(L, index)); }

// `index` as an absolute stack index (pseudo-indices stay as they are).
inline int abs_index(lua_State* L, int index) {
  return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(L) + index + 1;
}

// kText marks the readers that turn a number into its Lua text: that conversion allocates
// in Lua, so the dispatcher does it beforehand under protection (bind/protect.hpp).
template <>
struct FromLua<std::string_view> {
  static constexpr bool kText = true;
  // As std::string, but a view of the Lua string, which stays on the stack for the call.
  static Result<std::string_view> read(lua_State* L, int index);
};

template <>
struct FromLua<std::string> {
  static constexpr bool kText = true;
  // A string that is valid UTF-8, or a number (turned into its Lua text in place).
  static Result<std::string> read(lua_State* L, int index);
};

template <>
struct FromLua<std::optional<std::string>> {
  static constexpr bool kText = true;
  static Result<std::optional<std::string>> read(lua_State* L, int index);
};

template <>
struct FromLua<LuaFunction> {
  static Result<LuaFunction> read(lua_State* L, int index);
};

template <>
struct FromLua<Truthy> {
  static Result<Truthy> read(lua_State* L, int index) { return Truthy{lua_toboolean(L, index) != 0}; }
};

template <>
struct FromLua<std::vector<std::int64_t>> {
  // t[1], t[2], ... up to the first nil, each a number (truncated toward zero) or a string
  // that Lua turns into one.
  static Result<std::vector<std::int64_t>> read(lua_State* L, int index);
};

template <>
struct Push<bool> {
  static void push(lua_State* L, bool v) { lua_pushboolean(L, v ? 1 : 0); }
};

template <>
struct Push<std::string> {
  static void push(lua_State* L, const std::string& v) { lua_pushlstring(L, v.data(), v.size()); }
};

template <>
struct Push<std::string_view> {
  static void push(lua_State* L, std::string_view v) { lua_pushlstring(L, v.data(), v.size()); }
};

template <>
struct Push<const char*> {
  static void push(lua_State* L, const char* v) { lua_pushstring(L, v); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Push<T> {
  static void push(lua_State* L, T v) { lua_pushinteger(L, static_cast<lua_Integer>(v)); }
};

template <>
struct Push<Nil> {
  static void push(lua_State* L, Nil) { lua_pushnil(L); }
};

// An array: a new table with the items under 1..n in order, no metatable.
template <class T>
  requires requires(lua_State* L, const T& v) { Push<T>::push(L, v); }
struct Push<std::vector<T>> {
  static void push(lua_State* L, const std::vector<T>& items) {
    lua_createtable(L, static_cast<int>(items.size()), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      Push<T>::push(L, items[i]);
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
  }
};

template <class T>
struct Push<std::optional<T>> {
  static void push(lua_State* L, std::optional<T>&& v) {
    if (v) {
      Push<T>::push(L, std::move(*v));
    } else {
      lua_pushnil(L);
    }
  }
};

}  // namespace velmar::ffi::lua
