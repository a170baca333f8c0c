// Every asynchronous method spawns a task that owns its own copy of the handle and of its
// argument: the userdata it was called on may be collected before the runtime runs it.
#include "ffi/lua/workspace.hpp"

#include <optional>
#include <string>
#include <vector>

#include "api/controller.hpp"
#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/buffer.hpp"
#include "ffi/lua/cursor.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

CallbackArg workspace_arg(Workspace workspace) { return CallbackArg(handle_arg<7>(std::move(workspace))); }

namespace {

asio::awaitable<TaskOutput> create_buffer_task(Workspace w, std::string path) {
  auto done = co_await w.create_buffer(std::move(path));
  if (!done) co_return lua_error_from_remote_error(done.error());
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> attach_buffer_task(Workspace w, std::string path) {
  auto controller = co_await w.attach_buffer(std::move(path));
  if (!controller) co_return lua_error_from_connection_error(controller.error());
  co_return buffer_controller_arg(std::move(controller).value());
}

asio::awaitable<TaskOutput> delete_buffer_task(Workspace w, std::string path) {
  auto done = co_await w.delete_buffer(std::move(path));
  if (!done) co_return lua_error_from_remote_error(done.error());
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> fetch_buffers_task(Workspace w) {
  auto paths = co_await w.fetch_buffers();
  if (!paths) co_return lua_error_from_remote_error(paths.error());
  co_return CallbackArg(std::move(paths).value());
}

asio::awaitable<TaskOutput> fetch_users_task(Workspace w) {
  auto users = co_await w.fetch_users();
  if (!users) co_return lua_error_from_remote_error(users.error());
  co_return CallbackArg(std::move(users).value());
}

asio::awaitable<TaskOutput> fetch_buffer_users_task(Workspace w, std::string path) {
  auto users = co_await w.fetch_buffer_users(std::move(path));
  if (!users) co_return lua_error_from_remote_error(users.error());
  co_return CallbackArg(std::move(users).value());
}

// The waiting tasks take the core's operation, not the handle: the operation holds the
// workspace only while it is not waiting, and a waiting poll or recv must not keep the
// user in the workspace once the editor has let go of it.
asio::awaitable<TaskOutput> recv_task(asio::awaitable<velmar::Result<Event, ControllerError>> received) {
  auto event = co_await std::move(received);
  if (!event) co_return lua_error_from_controller_error(event.error());
  co_return CallbackArg(std::move(event).value());
}

asio::awaitable<TaskOutput> try_recv_task(Workspace w) {
  auto event = co_await w.try_recv();
  if (!event) co_return lua_error_from_controller_error(event.error());
  co_return CallbackArg(std::move(event).value());
}

asio::awaitable<TaskOutput> poll_task(asio::awaitable<velmar::Result<void, ControllerError>> polled) {
  auto done = co_await std::move(polled);
  if (!done) co_return lua_error_from_controller_error(done.error());
  co_return CallbackArg();
}

}  // namespace

namespace workspace_methods {

std::string tostring(const Workspace& w) { return debug_text(w); }

Result<Promise> create_buffer(const Workspace& w, std::string path) {
  return spawn_promise(create_buffer_task(w, std::move(path)));
}

Result<Promise> attach_buffer(const Workspace& w, std::string path) {
  return spawn_promise(attach_buffer_task(w, std::move(path)));
}

bool detach_buffer(const Workspace& w, std::string path) { return w.detach_buffer(path); }

Result<Promise> delete_buffer(const Workspace& w, std::string path) {
  return spawn_promise(delete_buffer_task(w, std::move(path)));
}

// A new userdata on a copy of the attached controller, each call.
std::optional<BufferController> get_buffer(const Workspace& w, std::string path) { return w.get_buffer(path); }

Result<Promise> fetch_buffers(const Workspace& w) { return spawn_promise(fetch_buffers_task(w)); }

Result<Promise> fetch_users(const Workspace& w) { return spawn_promise(fetch_users_task(w)); }

std::vector<std::string> search_buffers(const Workspace& w, std::optional<std::string> filter) {
  return w.search_buffers(filter);
}

Result<Promise> fetch_buffer_users(const Workspace& w, std::string path) {
  return spawn_promise(fetch_buffer_users_task(w, std::move(path)));
}

std::string id(const Workspace& w) { return w.id(); }

// A new userdata on a copy of the workspace's one cursor controller, each call.
CursorController cursor(const Workspace& w) { return w.cursor(); }

std::vector<std::string> active_buffers(const Workspace& w) { return w.active_buffers(); }

std::vector<User> user_list(const Workspace& w) { return w.user_list(); }

Result<Promise> recv(const Workspace& w) { return spawn_promise(recv_task(w.recv())); }

Result<Promise> try_recv(const Workspace& w) { return spawn_promise(try_recv_task(w)); }

Result<Promise> poll(const Workspace& w) { return spawn_promise(poll_task(w.poll())); }

// Nothing is armed unless the function was stored.
Result<void> callback(lua_State* L, const Workspace& w, LuaFunction fn) {
  std::string key = workspace_callback_key(w.id());
  Result<void> stored = registry_store(L, key, fn.index);
  if (!stored) return stored;
  w.callback(lua_workspace_callback(std::move(key)));
  return {};
}

// The armed callback is gone even when removing the function fails.
Result<void> clear_callback(lua_State* L, const Workspace& w) {
  w.clear_callback();
  return registry_remove(L, workspace_callback_key(w.id()));
}

}  // namespace workspace_methods

}  // namespace velmar::ffi::lua
