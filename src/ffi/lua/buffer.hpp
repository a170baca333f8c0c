// The Lua BufferController class: an editor's handle on one attached buffer.
//
// Every userdata holds its own clone of the shared controller, so each hand-out (a
// promise's value, a callback's argument, `get_buffer`) is a new userdata on the same
// buffer. `send`, `ack`, `callback` and `clear_callback` answer at once; `try_recv`,
// `recv`, `poll` and `content` spawn one task and return its Promise.
//
// To hand a controller to Lua: `push_buffer_controller(L, c)` from a synchronous method,
// or `to_callback_arg(c)` as a promise's value or a callback's argument.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "buffer/controller.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/bind/result.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"

namespace velmar::ffi::lua {

// Pushes a new BufferController userdata on a clone of `controller`.
void push_buffer_controller(lua_State* L, const BufferController& controller);

// A BufferController handed to Lua as a promise's value or a callback's argument travels in
// its own slot (its Lua form: a new userdata each time).
template <>
struct HandleSlotOf<BufferController> {
  static constexpr HandleSlot value = HandleSlot::BufferController;
};

// The callback that `BufferController.callback(fn)` arms: run by the buffer worker, it
// queues an invocation of the function under `key` with its controller (once = false, so
// the function stays registered), and never touches Lua.
BufferCallback lua_buffer_callback(std::string key);

// The methods, in the order the class registers them.
namespace buffer_methods {
std::string tostring(const BufferController& c);
Result<void> send(const BufferController& c, TextChange change);
Result<Promise> try_recv(const BufferController& c);
Result<Promise> recv(const BufferController& c);
Result<Promise> poll(const BufferController& c);
void ack(BufferController& c, std::vector<std::int64_t> version);
Result<Promise> content(const BufferController& c);
Result<void> clear_callback(lua_State* L, const BufferController& c);
Result<void> callback(lua_State* L, const BufferController& c, LuaFunction fn);
}  // namespace buffer_methods

template <>
struct ClassTraits<BufferController> {
  static constexpr const char* name = "BufferController";

  // A template over the registrar, so that the test module can read the order back.
  template <class M>
  static void members(M& m) {
    namespace b = buffer_methods;
    m.template tostring<&b::tostring>();
    m.template method<&b::send>("send");
    m.template method<&b::try_recv>("try_recv");
    m.template method<&b::recv>("recv");
    m.template method<&b::poll>("poll");
    m.template method<&b::ack>("ack");
    m.template method<&b::content>("content");
    m.template method<&b::clear_callback>("clear_callback");
    m.template method<&b::callback>("callback");
  }
};

}  // namespace velmar::ffi::lua
