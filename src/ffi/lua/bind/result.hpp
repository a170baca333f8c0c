// Result<T>: a value or the LuaError that stands for its failure. Binding code returns
// these instead of throwing, so that failures reach Lua only through the raising entry.
#pragma once

#include "api/result.hpp"
#include "ffi/lua/bind/error.hpp"

namespace velmar::ffi::lua {

template <class T>
using Result = velmar::Result<T, LuaError>;

}  // namespace velmar::ffi::lua
