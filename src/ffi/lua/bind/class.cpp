/*
 * Holds the parts of class binding that need no C++ type: member lookup, and argument preparation
 * whose Lua errors are caught by a protected call and parked.
 */
#include "ffi/lua/bind/class.hpp"

#include "ffi/lua/bind/reader.hpp"

namespace velmar::ffi::lua::detail {

int index_with_fields(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));
  if (lua_isnil(L, -1)) return 1;
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  return 1;
}

bool prepare_reads(lua_State* L, const int* positions, int n, bool record) {
  for (int i = 0; i < n; ++i) lua_pushvalue(L, positions[i]);
  auto prepare = [n, record](lua_State* L) {
    for (int i = 1; i <= n; ++i) lua_tolstring(L, i, nullptr);
    if (record) {
      lua_checkstack(L, kReadStack);
      push_array_marker(L);
      lua_pop(L, 1);
    }
    return n;
  };
  auto prepared = lua::protected_call(L, n, n, prepare);
  if (!prepared) {
    park_error(prepared.error());
    return false;
  }
  // The results lie in argument order with the last on top, so they are popped from the last
  // position back: for positions 2 and 4, the top goes to 4, then the next to 2.
  for (int i = n - 1; i >= 0; --i) lua_replace(L, positions[i]);
  // The stack has the room now: this only moves this frame's limit, it allocates nothing.
  if (record) lua_checkstack(L, kReadStack);
  return true;
}

}  // namespace velmar::ffi::lua::detail
