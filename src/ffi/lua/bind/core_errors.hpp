// The core's error types at the module boundary: each becomes a runtime error carrying
// its display text; nothing else (kind, status code) reaches Lua.
#pragma once

#include "ext/errors.hpp"
#include "ffi/lua/bind/error.hpp"

namespace velmar::ffi::lua {

LuaError lua_error_from_remote_error(const RemoteError& e);
LuaError lua_error_from_connection_error(const ConnectionError& e);
LuaError lua_error_from_controller_error(ControllerError e);

}  // namespace velmar::ffi::lua
