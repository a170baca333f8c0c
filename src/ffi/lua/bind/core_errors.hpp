// The core's error types at the module boundary: each becomes a runtime error carrying
// its display text; nothing else (kind, status code) reaches Lua.
#pragma once

#include <concepts>

#include "api/controller_error.hpp"
#include "api/result.hpp"
#include "ext/errors.hpp"
#include "ffi/lua/bind/error.hpp"
#include "ffi/lua/bind/result.hpp"

namespace velmar::ffi::lua {

template <class E>
concept CoreError =
    std::same_as<E, RemoteError> || std::same_as<E, ConnectionError> || std::same_as<E, ControllerError>;

template <CoreError E>
LuaError lua_error(const E& e) {
  return LuaError::runtime(display_text(e));
}

// The outcome of a synchronous core call, its error as a Lua error.
template <CoreError E>
Result<void> lua_result(const velmar::Result<void, E>& outcome) {
  if (!outcome) return lua_error(outcome.error());
  return {};
}

}  // namespace velmar::ffi::lua
