// Every asynchronous method is one promise_of: its task owns its own clone of the
// controller until it ends, since the userdata it was called on may be collected long
// before.
#include "ffi/lua/cursor.hpp"

#include <utility>

#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/values.hpp"
#include "runtime/runtime.hpp"

namespace velmar::ffi::lua {

void push_cursor_controller(lua_State* L, const CursorController& controller) {
  // The clone is made in the userdata's block: a temporary one would be skipped, never
  // destroyed, if Lua failed to allocate that block.
  push_userdata_copy<CursorController>(L, controller);
}

CursorCallback lua_cursor_callback(std::string key) {
  return CursorCallback([key = std::move(key)](CursorController controller) {
    callback_channel().invoke(key, to_callback_arg(std::move(controller)), false);
  });
}

namespace cursor_methods {

std::string tostring(const CursorController& c) { return debug_text(c); }

Result<void> send(const CursorController& c, Selection sel) {
  runtime::Runtime::RunHere here;
  return lua_result(c.send(std::move(sel)));
}

Result<Promise> try_recv(const CursorController& c) { return promise_of(&CursorController::try_recv, c); }

Result<Promise> recv(const CursorController& c) { return promise_of(&CursorController::recv, c); }

Result<Promise> poll(const CursorController& c) { return promise_of(&CursorController::poll, c); }

Result<void> clear_callback(lua_State* L, const CursorController& c) {
  // Disarmed first: an invocation the worker queues from here on finds no function.
  c.clear_callback();
  return registry_remove(L, cursor_callback_key(c.workspace_id()));
}

Result<void> callback(lua_State* L, const CursorController& c, LuaFunction fn) {
  std::string key = cursor_callback_key(c.workspace_id());
  if (auto stored = registry_store(L, key, fn.index); !stored) return stored;
  // With the worker gone the controller logs it; the function stays stored all the same.
  c.callback(lua_cursor_callback(std::move(key)));
  return {};
}

}  // namespace cursor_methods
}  // namespace velmar::ffi::lua
