#include "ffi/lua/cursor.hpp"

#include <utility>

#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

void push_cursor_controller(lua_State* L, const CursorController& controller) {
  push_userdata<CursorController>(L, CursorController(controller));
}

CallbackArg cursor_controller_arg(CursorController controller) {
  return CallbackArg(handle_arg<5>(std::move(controller)));
}

CursorCallback lua_cursor_callback(std::string key) {
  return CursorCallback([key = std::move(key)](CursorController controller) {
    callback_channel().invoke(key, cursor_controller_arg(std::move(controller)), false);
  });
}

namespace {

// The tasks take the controller by value: each owns its clone until it ends, since the
// userdata it was called on may be collected long before.

asio::awaitable<TaskOutput> try_recv_task(CursorController c) {
  auto got = co_await c.try_recv();
  if (!got) co_return lua_error_from_controller_error(got.error());
  co_return CallbackArg(std::move(got).value());
}

asio::awaitable<TaskOutput> recv_task(CursorController c) {
  auto got = co_await c.recv();
  if (!got) co_return lua_error_from_controller_error(got.error());
  co_return CallbackArg(std::move(got).value());
}

asio::awaitable<TaskOutput> poll_task(CursorController c) {
  auto polled = co_await c.poll();
  if (!polled) co_return lua_error_from_controller_error(polled.error());
  co_return CallbackArg();
}

}  // namespace

namespace cursor_methods {

std::string tostring(const CursorController& c) { return debug_text(c); }

Result<void> send(const CursorController& c, Selection sel) {
  auto sent = c.send(std::move(sel));
  if (!sent) return lua_error_from_controller_error(sent.error());
  return {};
}

Result<Promise> try_recv(const CursorController& c) { return spawn_promise(try_recv_task(c)); }

Result<Promise> recv(const CursorController& c) { return spawn_promise(recv_task(c)); }

Result<Promise> poll(const CursorController& c) { return spawn_promise(poll_task(c)); }

Result<void> clear_callback(lua_State* L, const CursorController& c) {
  // Disarmed first: an invocation the worker queues from here on finds no function.
  c.clear_callback();
  registry_remove(L, cursor_callback_key(c.workspace_id()));
  return {};
}

Result<void> callback(lua_State* L, const CursorController& c, LuaFunction fn) {
  std::string key = cursor_callback_key(c.workspace_id());
  registry_store(L, key, fn.index);
  // With the worker gone the controller logs it; the function stays stored all the same.
  c.callback(lua_cursor_callback(std::move(key)));
  return {};
}

}  // namespace cursor_methods
}  // namespace velmar::ffi::lua
