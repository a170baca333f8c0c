// Every asynchronous method is one promise_of: its task owns its own copy of the handle and
// of its arguments, since the userdata it was called on may be collected before the
// runtime runs it.
#include "ffi/lua/client.hpp"

#include <string>
#include <utility>
#include <vector>

#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

namespace client_methods {

std::string tostring(const Client& c) { return debug_text(c); }

User current_user(const Client& c) { return c.current_user(); }

std::vector<std::string> active_workspaces(const Client& c) { return c.active_workspaces(); }

Result<Promise> refresh(const Client& c) { return promise_of(&Client::refresh, c); }

Result<Promise> attach_workspace(const Client& c, std::string name) {
  return promise_of(&Client::attach_workspace, c, std::move(name));
}

Result<Promise> create_workspace(const Client& c, std::string name) {
  return promise_of(&Client::create_workspace, c, std::move(name));
}

Result<Promise> delete_workspace(const Client& c, std::string name) {
  return promise_of(&Client::delete_workspace, c, std::move(name));
}

Result<Promise> invite_to_workspace(const Client& c, std::string workspace, std::string user) {
  return promise_of(&Client::invite_to_workspace, c, std::move(workspace), std::move(user));
}

Result<Promise> fetch_owned_workspaces(const Client& c) { return promise_of(&Client::list_workspaces, c, true); }

Result<Promise> fetch_joined_workspaces(const Client& c) { return promise_of(&Client::list_workspaces, c, false); }

// Calls the client directly, without a task, and hands its bool back to Lua.
bool leave_workspace(const Client& c, std::string name) { return c.leave_workspace(name); }

// The optional makes a missing workspace an ordinary result rather than an error.
std::optional<Workspace> get_workspace(const Client& c, std::string name) { return c.get_workspace(name); }

}  // namespace client_methods

Result<Promise> connect(Config config) { return promise_of(&Client::connect, std::move(config)); }

}  // namespace velmar::ffi::lua
