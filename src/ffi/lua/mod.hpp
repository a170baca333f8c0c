// The module table: what `require "velmar"` returns.
#pragma once

#include <lua.hpp>

namespace velmar::ffi::lua {

// Pushes a new module table with the module functions in their fixed order; returns 1.
int build_module_table(lua_State* L);

}  // namespace velmar::ffi::lua
