// Every asynchronous method is one promise_of: its task owns its own clone of the
// controller until it ends, since the userdata it was called on may be collected long
// before.
#include "ffi/lua/buffer.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/values.hpp"
#include "runtime/runtime.hpp"

namespace velmar::ffi::lua {

void push_buffer_controller(lua_State* L, const BufferController& controller) {
  // The clone is made in the userdata's block: a temporary one would be skipped, never
  // destroyed, if Lua failed to allocate that block.
  push_userdata_copy<BufferController>(L, controller);
}

BufferCallback lua_buffer_callback(std::string key) {
  return BufferCallback([key = std::move(key)](BufferController controller) {
    callback_channel().invoke(key, to_callback_arg(std::move(controller)), false);
  });
}

namespace buffer_methods {

std::string tostring(const BufferController& c) { return debug_text(c); }

// A keystroke is applied and sent on the editor's thread before the call returns, when
// no other thread drives the runtime: it then costs no hand-over to the driver. A change
// that follows the last one within kBurst belongs to a burst (a replay, a macro, an
// editor that splits a paste), and a large one is a paste: those are left to the
// runtime's thread, which sends what has queued meanwhile as one patch, and the editor
// does not wait while a paste is merged in.
constexpr std::size_t kSendHereBytes = 64 * 1024;
constexpr std::chrono::microseconds kBurst{200};

Result<void> send(const BufferController& c, TextChange change) {
  thread_local std::chrono::steady_clock::time_point last_send{};
  const auto now = std::chrono::steady_clock::now();
  const bool keystroke = change.content.size() <= kSendHereBytes && now - last_send >= kBurst;
  last_send = now;
  std::optional<runtime::Runtime::RunHere> here;
  if (keystroke) here.emplace();
  return lua_result(c.send(std::move(change)));
}

// With nothing new to hand out, the answer is known here: an editor that drains its
// updates after every keystroke then pays no hand-over to the runtime for the last one.
Result<Promise> try_recv(const BufferController& c) {
  if (c.up_to_date()) return ready_promise(CallbackArg());
  return promise_of(&BufferController::try_recv, c);
}

Result<Promise> recv(const BufferController& c) { return promise_of(&BufferController::recv, c); }

Result<Promise> poll(const BufferController& c) {
  if (!c.up_to_date()) return ready_promise(CallbackArg());
  return promise_of(&BufferController::poll, c);
}

void ack(BufferController& c, std::vector<std::int64_t> version) {
  runtime::Runtime::RunHere here;
  c.ack(version);
}

Result<Promise> content(const BufferController& c) { return promise_of(&BufferController::content, c); }

Result<void> clear_callback(lua_State* L, const BufferController& c) {
  // Disarmed first: an invocation the worker queues from here on finds no function.
  c.clear_callback();
  return registry_remove(L, buffer_callback_key(c.workspace_id(), c.path()));
}

Result<void> callback(lua_State* L, const BufferController& c, LuaFunction fn) {
  std::string key = buffer_callback_key(c.workspace_id(), c.path());
  if (auto stored = registry_store(L, key, fn.index); !stored) return stored;
  c.callback(lua_buffer_callback(std::move(key)));
  return {};
}

}  // namespace buffer_methods
}  // namespace velmar::ffi::lua
