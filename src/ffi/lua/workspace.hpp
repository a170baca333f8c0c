// The Lua Workspace class: one joined workspace, as the client's attach hands it out.
#pragma once

#include <lua.hpp>

#include "ffi/lua/bind/class.hpp"
#include "workspace/workspace.hpp"

namespace velmar::ffi::lua {

template <>
struct ClassTraits<Workspace> {
  static constexpr const char* name = "Workspace";
  static void members(Members<Workspace>& m);
};

}  // namespace velmar::ffi::lua
