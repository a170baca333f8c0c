/*
 * Turns each core error into a runtime LuaError by way of its display_text, so Lua sees it after
 * "runtime error: ".
 */
#include "ffi/lua/bind/core_errors.hpp"

namespace velmar::ffi::lua {

LuaError lua_error_from_remote_error(const RemoteError& e) { return LuaError::runtime(display_text(e)); }

LuaError lua_error_from_connection_error(const ConnectionError& e) { return LuaError::runtime(display_text(e)); }

LuaError lua_error_from_controller_error(ControllerError e) { return LuaError::runtime(display_text(e)); }

}  // namespace velmar::ffi::lua
