// A log source for the log set-up specs: an event of target "velmar::testing" at a chosen
// level from the Lua thread, so that a spec knows the exact line to look for.
#include <lua.hpp>

#include <string>

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "log/log.hpp"

namespace velmar::ffi::lua::testing {
namespace {

Result<void> emit(std::string level, std::string message) {
  log::Level l;
  if (level == "error") {
    l = log::Level::Error;
  } else if (level == "warn") {
    l = log::Level::Warn;
  } else if (level == "info") {
    l = log::Level::Info;
  } else if (level == "debug") {
    l = log::Level::Debug;
  } else {
    return LuaError::runtime("unknown level " + level);
  }
  log::event(l, "velmar::testing", message);
  return {};
}

}  // namespace

void add_log_functions(lua_State* L) {
  set_function(L, "emit", module_function<&emit>());
}

}  // namespace velmar::ffi::lua::testing
