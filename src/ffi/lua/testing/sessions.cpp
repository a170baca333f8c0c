// Test-module functions for the Client and Workspace classes, which the specs otherwise
// reach only through a real server.
#include <lua.hpp>

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/client.hpp"
#include "ffi/lua/buffer.hpp"
#include "ffi/lua/cursor.hpp"
#include "ffi/lua/testing/members.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "ffi/lua/workspace.hpp"

namespace velmar::ffi::lua::testing {

namespace {

Result<Pushed> client_members(lua_State* L) { return push_member_names<Client>(L); }
Result<Pushed> workspace_members(lua_State* L) { return push_member_names<Workspace>(L); }

// track(handle): counts a Client, Workspace or controller userdata among the live handles
// until its shared record is gone.
template <class H>
bool track_if(lua_State* L) {
  auto* cell = detail::cell_of<H>(L, 1);
  if (cell == nullptr || !cell->alive) return false;
  track_handle(cell->value().inner());
  return true;
}
Result<void> track(lua_State* L) {
  if (track_if<Client>(L) || track_if<Workspace>(L) || track_if<BufferController>(L) ||
      track_if<CursorController>(L)) {
    return {};
  }
  return LuaError::from_lua(lua_type_name(L, 1), "handle");
}

}  // namespace

void add_session_functions(lua_State* L) {
  set_function(L, "client_members", module_function<&client_members>());
  set_function(L, "workspace_members", module_function<&workspace_members>());
  set_function(L, "track", module_function<&track>());
}

}  // namespace velmar::ffi::lua::testing
