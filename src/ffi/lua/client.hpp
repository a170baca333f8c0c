// The Lua Client class and the module function `connect` that makes one.
//
// Every userdata holds its own copy of the session handle; all copies act on one
// session, which lives while any of them (or a task spawned by one) does. `current_user`,
// `active_workspaces`, `leave_workspace` and `get_workspace` answer at once; the other
// methods, and `connect` itself, spawn one task and return its Promise before any network
// work, so a failure of the server surfaces only when the promise is awaited.
#pragma once

#include <lua.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/config.hpp"
#include "client/client.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/values.hpp"
#include "ffi/lua/workspace.hpp"

namespace velmar::ffi::lua {

// A Client handed to Lua as a promise's value travels in its own slot.
template <>
struct HandleSlotOf<Client> {
  static constexpr HandleSlot value = HandleSlot::Client;
};

// connect(config): a Promise of a Client, returned before any network work.
Result<Promise> connect(Config config);

// The methods, in the order the class registers them.
namespace client_methods {
std::string tostring(const Client& c);
User current_user(const Client& c);
std::vector<std::string> active_workspaces(const Client& c);
Result<Promise> refresh(const Client& c);
Result<Promise> attach_workspace(const Client& c, std::string name);
Result<Promise> create_workspace(const Client& c, std::string name);
Result<Promise> delete_workspace(const Client& c, std::string name);
// The workspace's name, then the invited user's, each passed on unchanged.
Result<Promise> invite_to_workspace(const Client& c, std::string workspace, std::string user);
Result<Promise> fetch_owned_workspaces(const Client& c);
Result<Promise> fetch_joined_workspaces(const Client& c);
bool leave_workspace(const Client& c, std::string name);
std::optional<Workspace> get_workspace(const Client& c, std::string name);
}  // namespace client_methods

template <>
struct ClassTraits<Client> {
  static constexpr const char* name = "Client";

  // A template over the registrar, so that the test module can read the order back.
  template <class M>
  static void members(M& m) {
    namespace c = client_methods;
    m.template tostring<&c::tostring>();
    m.template method<&c::current_user>("current_user");
    m.template method<&c::active_workspaces>("active_workspaces");
    m.template method<&c::refresh>("refresh");
    m.template method<&c::attach_workspace>("attach_workspace");
    m.template method<&c::create_workspace>("create_workspace");
    m.template method<&c::delete_workspace>("delete_workspace");
    m.template method<&c::invite_to_workspace>("invite_to_workspace");
    m.template method<&c::fetch_owned_workspaces>("fetch_owned_workspaces");
    m.template method<&c::fetch_joined_workspaces>("fetch_joined_workspaces");
    m.template method<&c::leave_workspace>("leave_workspace");
    m.template method<&c::get_workspace>("get_workspace");
  }
};

}  // namespace velmar::ffi::lua
