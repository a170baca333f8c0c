// Every asynchronous method spawns a task that owns its own copy of the handle and of its
// arguments: the userdata it was called on may be collected before the runtime runs it.
#include "ffi/lua/client.hpp"

#include <string>
#include <vector>

#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

namespace {

// The configuration is a by-value parameter, so it lives in the coroutine frame until it is moved
// into Client::connect.
asio::awaitable<TaskOutput> connect_task(Config config) {
  auto client = co_await Client::connect(std::move(config));
  if (!client) co_return lua_error_from_connection_error(client.error());
  co_return CallbackArg(handle_arg<4>(std::move(client).value()));
}

asio::awaitable<TaskOutput> refresh_task(Client c) {
  auto done = co_await c.refresh();
  // A failure is returned as the task's output, not thrown. An empty CallbackArg marks success
  // without a value.
  if (!done) co_return lua_error_from_remote_error(done.error());
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> attach_workspace_task(Client c, std::string name) {
  auto ws = co_await c.attach_workspace(std::move(name));
  // Attaching fails with a connection error, as connect does, whereas the other tasks on a client
  // convert a remote error. The converter has to match the error of the awaited call.
  if (!ws) co_return lua_error_from_connection_error(ws.error());
  co_return workspace_arg(std::move(ws).value());
}

asio::awaitable<TaskOutput> create_workspace_task(Client c, std::string name) {
  auto done = co_await c.create_workspace(std::move(name));
  if (!done) co_return lua_error_from_remote_error(done.error());
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> delete_workspace_task(Client c, std::string name) {
  auto done = co_await c.delete_workspace(std::move(name));
  if (!done) co_return lua_error_from_remote_error(done.error());
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> invite_task(Client c, std::string first, std::string second) {
  // Both strings have the same type, so swapping them would still compile; keep the order of the
  // Lua call all the way to the client.
  auto done = co_await c.invite_to_workspace(std::move(first), std::move(second));
  if (!done) co_return lua_error_from_remote_error(done.error());
  co_return CallbackArg();
}

// Serves both list methods: true asks for the owned workspaces, false for the joined ones.
asio::awaitable<TaskOutput> list_task(Client c, bool owned) {
  auto names = co_await c.list_workspaces(owned);
  if (!names) co_return lua_error_from_remote_error(names.error());
  co_return CallbackArg(std::move(names).value());
}

}  // namespace

namespace client_methods {

std::string tostring(const Client& c) { return debug_text(c); }

User current_user(const Client& c) { return c.current_user(); }

std::vector<std::string> active_workspaces(const Client& c) { return c.active_workspaces(); }

Result<Promise> refresh(const Client& c) { return spawn_promise(refresh_task(c)); }

Result<Promise> attach_workspace(const Client& c, std::string name) {
  // The handle is copied and the name moved into the coroutine's parameters during this call, so
  // the task refers to nothing of this method once it returns. A reference parameter in the task
  // would dangle.
  return spawn_promise(attach_workspace_task(c, std::move(name)));
}

Result<Promise> create_workspace(const Client& c, std::string name) {
  return spawn_promise(create_workspace_task(c, std::move(name)));
}

Result<Promise> delete_workspace(const Client& c, std::string name) {
  return spawn_promise(delete_workspace_task(c, std::move(name)));
}

Result<Promise> invite_to_workspace(const Client& c, std::string first, std::string second) {
  return spawn_promise(invite_task(c, std::move(first), std::move(second)));
}

Result<Promise> fetch_owned_workspaces(const Client& c) { return spawn_promise(list_task(c, true)); }

Result<Promise> fetch_joined_workspaces(const Client& c) { return spawn_promise(list_task(c, false)); }

// Calls the client directly, without a task, and hands its bool back to Lua.
bool leave_workspace(const Client& c, std::string name) { return c.leave_workspace(name); }

// The optional makes a missing workspace an ordinary result rather than an error.
std::optional<Workspace> get_workspace(const Client& c, std::string name) { return c.get_workspace(name); }

}  // namespace client_methods

Result<Promise> connect(Config config) { return spawn_promise(connect_task(std::move(config))); }

}  // namespace velmar::ffi::lua
