#include "ffi/lua/bind/protect.hpp"

#include <string>

namespace velmar::ffi::lua::detail {

namespace {

char trampoline_key;  // its address keys the cached trampoline in the registry

struct Work {
  int (*run)(lua_State*, void*);
  void* data;
};

int trampoline(lua_State* L) {
  auto* work = static_cast<Work*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  return work->run(L, work->data);
}

// Runs under lua_cpcall: creating the closure and writing the registry both allocate.
int install_trampoline(lua_State* L) {
  lua_pushlightuserdata(L, &trampoline_key);
  lua_pushcfunction(L, trampoline);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

int run_protected(lua_State* L, int nargs, int nresults, int (*run)(lua_State*, void*), void* data) {
  // Reading the registry and pushing light values allocates nothing; the trampoline is
  // made once per state, itself under protection.
  lua_pushlightuserdata(L, &trampoline_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    const int status = lua_cpcall(L, install_trampoline, nullptr);
    if (status != 0) {
      lua_insert(L, -(nargs + 1));
      lua_pop(L, nargs);
      return status;
    }
    lua_pushlightuserdata(L, &trampoline_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
  }
  Work work{run, data};
  lua_insert(L, -(nargs + 1));
  lua_pushlightuserdata(L, &work);
  lua_insert(L, -(nargs + 1));
  return lua_pcall(L, nargs + 1, nresults, 0);
}

LuaError protected_failure(lua_State* L, int status) {
  if (status == LUA_ERRMEM) {
    lua_pop(L, 1);
    return LuaError::memory();
  }
  std::string text = lua_type(L, -1) == LUA_TSTRING ? std::string(lua_tostring(L, -1)) : "error in a Lua call";
  lua_pop(L, 1);
  return LuaError::runtime(std::move(text));
}

}  // namespace velmar::ffi::lua::detail
