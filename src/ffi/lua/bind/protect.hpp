// Lua work that may fail without skipping C++ destructors.
//
// PUC Lua raises every error, running out of memory included, with longjmp: any Lua call
// that allocates (a push of a string, a table, a userdata, a registry write) would unwind
// straight past the C++ objects alive in the calling frames, leaving borrows held and
// values leaked. `protected_call` runs such work under lua_pcall from the caller's frame,
// so an error stops there and comes back as a status. The work itself must own no C++
// object with a destructor while it calls Lua; it may read the caller's objects through
// references.
#pragma once

#include <lua.hpp>

#include <utility>

#include "ffi/lua/bind/error.hpp"
#include "ffi/lua/bind/result.hpp"

namespace velmar::ffi::lua {

namespace detail {
int run_protected(lua_State* L, int nargs, int nresults, int (*run)(lua_State*, void*), void* data);
// The error that a failed protected call left on the top of the stack, popped.
LuaError protected_failure(lua_State* L, int status);
}  // namespace detail

// Calls `f(L)` as a C function with the top `nargs` values as its arguments (1..nargs),
// like lua_pcall: its `nresults` results (or all of them with LUA_MULTRET) replace the
// arguments. On failure the arguments are gone, nothing is pushed, and the result is the
// error as a LuaError (memory exhausted, or the text of another Lua error).
template <class F>
Result<void> protected_call(lua_State* L, int nargs, int nresults, F&& f) {
  auto run = [](lua_State* L, void* data) -> int { return (*static_cast<std::remove_reference_t<F>*>(data))(L); };
  const int status = detail::run_protected(L, nargs, nresults, run, &f);
  if (status == 0) return {};
  return detail::protected_failure(L, status);
}

}  // namespace velmar::ffi::lua
