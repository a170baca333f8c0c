// The Lua CursorController class: an editor's handle on the cursors of one joined
// workspace.
//
// Every userdata holds its own clone of the shared controller, so each hand-out (a
// callback's argument, `Workspace.cursor`) is a new userdata on the same controller.
// `send`, `callback` and `clear_callback` answer at once; `try_recv`, `recv` and `poll`
// spawn one task and return its Promise.
//
// To hand a controller to Lua: `push_cursor_controller(L, c)` from a synchronous method,
// or `to_callback_arg(c)` as a promise's value or a callback's argument.
#pragma once

#include <lua.hpp>

#include <string>

#include "api/types.hpp"
#include "cursor/controller.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/bind/result.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"

namespace velmar::ffi::lua {

// Pushes a new CursorController userdata on a clone of `controller`.
void push_cursor_controller(lua_State* L, const CursorController& controller);

// A CursorController handed to Lua as a promise's value or a callback's argument travels in
// its own slot (its Lua form: a new userdata each time).
template <>
struct HandleSlotOf<CursorController> {
  static constexpr HandleSlot value = HandleSlot::CursorController;
};

// The callback that `CursorController.callback(fn)` arms: run by the cursor worker, it
// queues an invocation of the function under `key` with its controller (once = false, so
// the function stays registered), and never touches Lua.
CursorCallback lua_cursor_callback(std::string key);

// The methods, in the order the class registers them.
namespace cursor_methods {
std::string tostring(const CursorController& c);
Result<void> send(const CursorController& c, Selection sel);
Result<Promise> try_recv(const CursorController& c);
Result<Promise> recv(const CursorController& c);
Result<Promise> poll(const CursorController& c);
Result<void> clear_callback(lua_State* L, const CursorController& c);
Result<void> callback(lua_State* L, const CursorController& c, LuaFunction fn);
}  // namespace cursor_methods

template <>
struct ClassTraits<CursorController> {
  static constexpr const char* name = "CursorController";

  // A template over the registrar, so that the test module can read the order back.
  template <class M>
  static void members(M& m) {
    namespace c = cursor_methods;
    m.template tostring<&c::tostring>();
    m.template method<&c::send>("send");
    m.template method<&c::try_recv>("try_recv");
    m.template method<&c::recv>("recv");
    m.template method<&c::poll>("poll");
    m.template method<&c::clear_callback>("clear_callback");
    m.template method<&c::callback>("callback");
  }
};

}  // namespace velmar::ffi::lua
