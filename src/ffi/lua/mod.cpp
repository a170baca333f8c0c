// The module entry: `require "velmar"` lands here and gets the table of module functions.
// Loading sets no global and starts nothing; process-wide state is created by its first user.
#include "ffi/lua/mod.hpp"

#include <cstdint>
#include <string_view>

#include "api/hash.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/client.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "ffi/lua/ext/log.hpp"
#include "runtime/flush.hpp"

namespace velmar::ffi::lua {
namespace {

constexpr const char* kVersion = "0.8.5";

// hash(text): content hash of a string (or of a number's text).
std::int64_t hash(std::string_view text) { return content_hash(text); }

int version(lua_State* L) {
  lua_pushlstring(L, kVersion, 5);
  return 1;
}

void set_function(lua_State* L, const char* name, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_setfield(L, -2, name);
}

char close_flush_key;  // its address keys the state's close sentinel in the registry

// Runs when the host closes the state (a script that ends, an editor that quits): the
// process usually ends right after, so every buffer stream is closed in order and the
// service is given the time to take what `send` accepted, kFlushLimit at most. With no
// buffer attached it returns at once.
int flush_at_close(lua_State*) {
  try {
    (void)runtime::flush_all(runtime::FlushDepth::Ended);
  } catch (...) {
    // Nothing may escape into the host's close.
  }
  return 0;
}

// One sentinel per state, however often the module is loaded into it. It lives in the
// registry, so it is collected only when the state closes.
int install_close_flush(lua_State* L) {
  lua_pushlightuserdata(L, &close_flush_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool present = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (present) return 0;
  lua_pushlightuserdata(L, &close_flush_key);
  lua_newuserdata(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, flush_at_close);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

int build_module_table(lua_State* L) {
  lua_createtable(L, 0, 0);
  set_function(L, "connect", module_function<&connect>());
  set_function(L, "hash", module_function<&hash>());
  set_function(L, "version", version);
  set_function(L, "setup_driver", module_function<&setup_driver>());
  set_function(L, "poll_callback", poll_callback);
  set_function(L, "setup_tracing", module_function<&setup_tracing>());
  return 1;
}

}  // namespace velmar::ffi::lua

extern "C" {

__attribute__((visibility("default"))) int luaopen_velmar(lua_State* L) {
  // A failure while building (only memory exhaustion) propagates as a Lua error out of
  // `require`, and no partial table is returned.
  lua_pushcfunction(L, velmar::ffi::lua::install_close_flush);
  lua_call(L, 0, 0);
  lua_pushcfunction(L, velmar::ffi::lua::build_module_table);
  lua_call(L, 0, 1);
  return 1;
}

// The same entry under the other names hosts look for.
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_velmar_native(lua_State* L);
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_velmar_lua(lua_State* L);
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_libvelmar(lua_State* L);

}  // extern "C"
