// Test-module functions for the Client and Workspace classes, which the specs otherwise
// reach only through a real server.
#include <lua.hpp>

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/client.hpp"
#include "ffi/lua/testing/members.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "ffi/lua/workspace.hpp"

namespace velmar::ffi::lua::testing {

namespace {

Pushed client_members(lua_State* L) { return push_member_names<Client>(L); }
Pushed workspace_members(lua_State* L) { return push_member_names<Workspace>(L); }

}  // namespace

void add_session_functions(lua_State* L) {
  set_function(L, "client_members", module_function<&client_members>());
  set_function(L, "workspace_members", module_function<&workspace_members>());
}

}  // namespace velmar::ffi::lua::testing
