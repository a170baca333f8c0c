// The Lua tables of the shared value types.
//
// Readers turn a table argument into a record (TextChange, Selection, Config); their
// failures are deserialize errors that the dispatcher reports as the cause of a bad
// argument. Writers push a new table sized for exactly its fields; the version list is a
// sequence carrying the array marker metatable, so that an empty one reads as a sequence.
#pragma once

#include <lua.hpp>

#include "api/config.hpp"
#include "api/types.hpp"
#include "ffi/lua/bind/convert.hpp"
#include "ffi/lua/bind/result.hpp"

namespace velmar::ffi::lua {

Result<Config> config_from_lua(lua_State* L, int index);
Result<TextChange> text_change_from_lua(lua_State* L, int index);
Result<Selection> selection_from_lua(lua_State* L, int index);

void into_lua(lua_State* L, const TextChange& v);
void into_lua(lua_State* L, const Selection& v);
void into_lua(lua_State* L, const Cursor& v);
void into_lua(lua_State* L, const User& v);
void into_lua(lua_State* L, const Event& v);
void into_lua(lua_State* L, const BufferUpdate& v);
void version_into_lua(lua_State* L, const Version& v);

template <>
struct FromLua<Config> {
  static constexpr bool kRecord = true;  // see RecordReader: stack room and the array marker
  static Result<Config> read(lua_State* L, int index) { return config_from_lua(L, index); }
};

template <>
struct FromLua<TextChange> {
  static constexpr bool kRecord = true;  // see RecordReader: stack room and the array marker
  static Result<TextChange> read(lua_State* L, int index) { return text_change_from_lua(L, index); }
};

template <>
struct FromLua<Selection> {
  static constexpr bool kRecord = true;  // see RecordReader: stack room and the array marker
  static Result<Selection> read(lua_State* L, int index) { return selection_from_lua(L, index); }
};

template <class T>
  requires requires(lua_State* L, const T& v) { into_lua(L, v); }
struct Push<T> {
  static void push(lua_State* L, const T& v) { into_lua(L, v); }
};

}  // namespace velmar::ffi::lua
