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
  lua_pushcfunction(L, velmar::ffi::lua::build_module_table);
  lua_call(L, 0, 1);
  return 1;
}

// The same entry under the other names hosts look for.
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_velmar_native(lua_State* L);
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_velmar_lua(lua_State* L);
__attribute__((visibility("default"), alias("luaopen_velmar"))) int luaopen_libvelmar(lua_State* L);

}  // extern "C"
