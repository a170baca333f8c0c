/*
 * Reads Lua stack values as C++ strings, function handles and integer lists, giving back either
 * the value or a LuaError that names the type found and the type wanted. The string readers build
 * on one another: the optional one calls the owning one, which copies the view, so the type and
 * UTF-8 checks sit in the view reader alone.
 */
#include "ffi/lua/bind/convert.hpp"

#include <cmath>

#include "ffi/lua/utf8.hpp"

namespace velmar::ffi::lua {

Result<std::string_view> FromLua<std::string_view>::read(lua_State* L, int index) {
  int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    return LuaError::from_lua(lua_type_name(L, index), "string", "expected string or number");
  }
  std::size_t len = 0;
  // Replaces a number in its stack slot by a string. The length carries embedded zero bytes
  // through.
  const char* s = lua_tolstring(L, index, &len);
  std::string_view view(s, len);
  std::size_t bad = utf8_error_offset(view);
  if (bad != kValidUtf8) {
    return LuaError::from_lua("string", "string", "invalid utf-8 at byte " + std::to_string(bad));
  }
  return view;
}

Result<std::string> FromLua<std::string>::read(lua_State* L, int index) {
  auto view = FromLua<std::string_view>::read(L, index);
  if (!view) return std::move(view).error();
  return std::string(view.value());
}

Result<std::optional<std::string>> FromLua<std::optional<std::string>>::read(lua_State* L, int index) {
  // Nil has to be caught here, since the string reader rejects it.
  if (lua_isnoneornil(L, index)) return std::optional<std::string>();
  auto s = FromLua<std::string>::read(L, index);
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(s).value());
}

Result<LuaFunction> FromLua<LuaFunction>::read(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TFUNCTION) return LuaError::from_lua(lua_type_name(L, index), "function");
  return LuaFunction{index};
}

namespace {

// 2^63 as a double: the first value outside the signed 64-bit range.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

Result<std::vector<std::int64_t>> FromLua<std::vector<std::int64_t>>::read(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE) {
    return LuaError::from_lua(lua_type_name(L, index), "integer list", "expected table");
  }
  std::vector<std::int64_t> out;
  for (int i = 1;; ++i) {
    // Each path pops this value again, so a negative index still names the table on the next pass.
    lua_rawgeti(L, index, i);
    int t = lua_type(L, -1);
    if (t == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    // lua_isnumber accepts the strings that Lua itself would coerce.
    if (t != LUA_TNUMBER && !(t == LUA_TSTRING && lua_isnumber(L, -1))) {
      LuaError e = LuaError::from_lua(lua_type_name(L, -1), "integer", "expected number or string coercible to number");
      lua_pop(L, 1);
      return e;
    }
    double n = lua_tonumber(L, -1);
    lua_pop(L, 1);
    // The negated form also rejects NaN, for which both comparisons are false. -2^63 passes and
    // 2^63 does not; casting a value outside the range would be undefined.
    if (!(n >= -kTwo63 && n < kTwo63)) {
      return LuaError::from_lua(t == LUA_TNUMBER ? "number" : "string", "integer", "out of range");
    }
    out.push_back(static_cast<std::int64_t>(std::trunc(n)));
  }
  return out;
}

}  // namespace velmar::ffi::lua
