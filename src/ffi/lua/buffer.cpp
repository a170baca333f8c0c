/*
 * Backs the Lua methods of BufferController and the ways of handing a controller to Lua. Methods
 * that have to wait pass a copy of the controller to a coroutine, whose value or converted error
 * becomes the outcome of the Promise; the others call the controller directly. A Lua callback is
 * stored in the registry under a key built from workspace and path, so clones on one buffer share
 * one slot.
 */
#include "ffi/lua/buffer.hpp"

#include <utility>

#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

void push_buffer_controller(lua_State* L, const BufferController& controller) {
  push_userdata<BufferController>(L, BufferController(controller));
}

CallbackArg buffer_controller_arg(BufferController controller) {
  return CallbackArg(handle_arg<6>(std::move(controller)));
}

namespace {

// The tasks take the controller by value: each owns its clone until it ends, since the
// userdata it was called on may be collected long before.

asio::awaitable<TaskOutput> try_recv_task(BufferController c) {
  auto got = co_await c.try_recv();
  // The error is returned as the task's output instead of being thrown, so both outcomes leave the
  // coroutine the same way.
  if (!got) co_return lua_error_from_controller_error(got.error());
  co_return CallbackArg(std::move(got).value());
}

asio::awaitable<TaskOutput> recv_task(BufferController c) {
  auto got = co_await c.recv();
  if (!got) co_return lua_error_from_controller_error(got.error());
  co_return CallbackArg(std::move(got).value());
}

asio::awaitable<TaskOutput> poll_task(BufferController c) {
  auto polled = co_await c.poll();
  if (!polled) co_return lua_error_from_controller_error(polled.error());
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> content_task(BufferController c) {
  auto text = co_await c.content();
  if (!text) co_return lua_error_from_controller_error(text.error());
  co_return CallbackArg(std::move(text).value());
}

}  // namespace

namespace buffer_methods {

std::string tostring(const BufferController& c) { return debug_text(c); }

Result<void> send(const BufferController& c, TextChange change) {
  auto sent = c.send(std::move(change));
  if (!sent) return lua_error_from_controller_error(sent.error());
  return {};
}

Result<Promise> try_recv(const BufferController& c) { return spawn_promise(try_recv_task(c)); }

Result<Promise> recv(const BufferController& c) { return spawn_promise(recv_task(c)); }

Result<Promise> poll(const BufferController& c) { return spawn_promise(poll_task(c)); }

void ack(BufferController& c, std::vector<std::int64_t> version) { c.ack(version); }

Result<Promise> content(const BufferController& c) { return spawn_promise(content_task(c)); }

Result<void> clear_callback(lua_State* L, const BufferController& c) {
  // Disarmed first: an invocation the worker queues from here on finds no function.
  c.clear_callback();
  // The key must be built exactly as in callback, or the stored function would stay in the
  // registry.
  registry_remove(L, buffer_callback_key(c.workspace_id(), c.path()));
  return {};
}

Result<void> callback(lua_State* L, const BufferController& c, LuaFunction fn) {
  std::string key = buffer_callback_key(c.workspace_id(), c.path());
  // Stored before the controller is armed, so that an invocation cannot look for the function
  // before it is there. The key is moved away only afterwards, in the last call.
  registry_store(L, key, fn.index);
  c.callback(lua_buffer_callback(std::move(key)));
  return {};
}

}  // namespace buffer_methods
}  // namespace velmar::ffi::lua
