// The module entry: `require "velmar"` lands here and gets the table of module functions.
// Loading sets no global and starts nothing; process-wide state is created by its first user.
#include <lua.hpp>

#include <string_view>

#include "api/hash.hpp"
#include "ffi/lua/utf8.hpp"

namespace velmar::ffi::lua {
namespace {

constexpr const char* kVersion = "0.8.5";

// hash(text): content hash of a string (or of a number's text).
int l_hash(lua_State* L) {
  const char* problem = nullptr;
  std::size_t len = 0;
  const char* s = nullptr;
  int t = lua_type(L, 1);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    s = lua_tolstring(L, 1, &len);  // converts a number in place to its text
    if (!is_valid_utf8(std::string_view(s, len))) problem = "invalid utf-8 sequence";
  } else {
    problem = "expected string or number";
  }
  if (problem) {
    return luaL_error(L, "bad argument #1 to 'hash' (%s)", problem);
  }
  lua_pushinteger(L, static_cast<lua_Integer>(content_hash(std::string_view(s, len))));
  return 1;
}

int l_version(lua_State* L) {
  lua_pushlstring(L, kVersion, 5);
  return 1;
}

int build_module_table(lua_State* L) {
  lua_createtable(L, 0, 0);
  lua_pushcfunction(L, l_hash);
  lua_setfield(L, -2, "hash");
  lua_pushcfunction(L, l_version);
  lua_setfield(L, -2, "version");
  return 1;
}

}  // namespace
}  // namespace velmar::ffi::lua

extern "C" {

__attribute__((visibility("default"))) int luaopen_velmar(lua_State* L) {
  // A failure while building (only memory exhaustion) propagates as a Lua error out of
  // `require`, and no partial table is returned.
  lua_pushcfunction(L, velmar::ffi::lua::build_module_table);
  lua_call(L, 0, 1);
  return 1;
}

// The same entry under the other names hosts look for.
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_velmar_native(lua_State* L);
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_velmar_lua(lua_State* L);
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_libvelmar(lua_State* L);

}  // extern "C"
