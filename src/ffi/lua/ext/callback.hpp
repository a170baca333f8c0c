// The callback queue: how library work hands things to Lua functions without ever
// calling Lua from another thread.
//
// Producers (controller callbacks run by workers, finished `and_then` promises, the log
// forwarder) queue entries from any thread; the Lua side takes them one at a time with
// the module function `poll_callback`, which returns the Lua function (kept in the
// registry under a string key) and its argument for the caller to invoke.
#pragma once

#include <lua.hpp>

#include <concepts>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/types.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/bind/error.hpp"

namespace velmar::ffi::lua {

// The slots of a CallbackArg that carry a handle, one for each class that hands its
// handles out; the value is the variant's index (the tag).
enum class HandleSlot : std::size_t {
  Client = 4,
  CursorController = 5,
  BufferController = 6,
  Workspace = 7,
};

// The handle is kept type-erased with the function that pushes it, so that this queue
// needs none of the classes: each class's binding says its slot with HandleSlotOf.
template <HandleSlot Slot>
struct HandleArg {
  std::shared_ptr<const void> handle;
  void (*push)(lua_State* L, const void* handle) = nullptr;
};

// A HandleArg for `handle`; its Lua form is a new userdata on a copy of the handle each
// time it is pushed.
template <HandleSlot Slot, LuaClass H>
HandleArg<Slot> handle_arg(H handle) {
  return HandleArg<Slot>{std::make_shared<const H>(std::move(handle)),
                         [](lua_State* L, const void* h) { push_userdata_copy<H>(L, *static_cast<const H*>(h)); }};
}

// Specialised by each class whose handles travel as a CallbackArg, in its own header:
// `static constexpr HandleSlot value`.
template <class H>
struct HandleSlotOf;

template <class H>
concept HandedOut = LuaClass<H> && requires {
  { HandleSlotOf<H>::value } -> std::convertible_to<HandleSlot>;
};

// A value on its way to Lua: the output of every promise's task and the argument of
// every queued callback. The variant's index is the tag.
class CallbackArg {
 public:
  using Value = std::variant<std::monostate,            // 0 Nil
                             std::string,               // 1 Str
                             std::vector<std::string>,  // 2 VecStr
                             std::vector<User>,         // 3 VecUser
                             HandleArg<HandleSlot::Client>,            // 4 Client
                             HandleArg<HandleSlot::CursorController>,  // 5 CursorController
                             HandleArg<HandleSlot::BufferController>,  // 6 BufferController
                             HandleArg<HandleSlot::Workspace>,         // 7 Workspace
                             Event,                     // 8 Event
                             std::optional<Event>,      // 9 MaybeEvent
                             Cursor,                    // 10 Cursor
                             std::optional<Cursor>,     // 11 MaybeCursor
                             Selection,                 // 12 Selection
                             std::optional<Selection>,  // 13 MaybeSelection
                             TextChange,                // 14 TextChange
                             std::optional<TextChange>,  // 15 MaybeTextChange
                             BufferUpdate,                // 16 BufferUpdate
                             std::optional<BufferUpdate>  // 17 MaybeBufferUpdate
                             >;

  CallbackArg() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  CallbackArg(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: plain conversion

  std::size_t tag() const noexcept { return value_.index(); }
  const Value& value() const noexcept { return value_; }

  // Pushes the Lua form: nil for Nil and for an absent optional, tables for records.
  void into_lua(lua_State* L) const;

 private:
  Value value_;
};

// Each slot's number is its tag.
template <HandleSlot Slot>
inline constexpr bool kSlotIsTag =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Slot), CallbackArg::Value>, HandleArg<Slot>>;
static_assert(kSlotIsTag<HandleSlot::Client> && kSlotIsTag<HandleSlot::CursorController> &&
              kSlotIsTag<HandleSlot::BufferController> && kSlotIsTag<HandleSlot::Workspace>);

// What a core call's value becomes on its way to Lua: a handle goes into its class's
// slot, anything else the variant holds as it is.
template <HandedOut H>
CallbackArg to_callback_arg(H handle) {
  return CallbackArg(handle_arg<HandleSlotOf<H>::value>(std::move(handle)));
}
template <class V>
  requires std::is_constructible_v<CallbackArg::Value, V&&>
CallbackArg to_callback_arg(V&& value) {
  return CallbackArg(std::forward<V>(value));
}

// One queue entry.
struct CallbackMessage {
  struct Invoke {
    CallbackArg arg;
    std::string key;  // registry name of the Lua function
    bool once;        // remove the function when this entry is taken
  };
  // A failed `and_then` task: logged by poll_callback, which also releases the
  // function stored for it under `key`.
  struct Failure {
    std::string text;
    std::optional<std::string> key;
  };
  // Only releases the function under `key` (an `and_then` whose task could not be
  // joined); poll_callback handles it silently and goes on to the next entry.
  struct Release {
    std::string key;
  };

  std::variant<Invoke, Failure, Release> value;
};

class CallbackChannel {
 public:
  // Queues an Invoke entry; never blocks.
  void invoke(std::string key, CallbackArg arg, bool once);
  // Queues a Failure entry with the error's debug text.
  void failure(const LuaError& error, std::optional<std::string> key = std::nullopt);
  void release(std::string key);

  // Takes the oldest entry, if any, without waiting. Only poll_callback calls it,
  // holding `rx` (tried, never waited for).
  std::optional<CallbackMessage> try_take();

  std::mutex rx;

 private:
  void push(CallbackMessage message);

  std::mutex mu_;  // guards the queue for the instant of a push or a take
  std::deque<CallbackMessage> queue_;
};

// The process-wide queue, created on first use and never destroyed.
CallbackChannel& callback_channel();

// Named Lua functions in the registry. Each runs under protection (registry writes and key
// strings allocate in Lua), so it may be called with C++ objects alive; a failure (memory
// exhausted) leaves the registry and the stack as they were.
Result<void> registry_store(lua_State* L, std::string_view key, int index);
Result<void> registry_remove(lua_State* L, std::string_view key);
// Pushes the value under `key`.
Result<void> registry_push(lua_State* L, std::string_view key);

// The registry keys of the controllers' Lua callbacks: fixed per controller, so a second
// registration on any handle of the same buffer, cursor stream or workspace overwrites.
std::string buffer_callback_key(std::string_view workspace_id, std::string_view path);
std::string cursor_callback_key(std::string_view workspace_id);
std::string workspace_callback_key(std::string_view workspace_id);

// Each class's `callback(fn)` arms a callback of its own making (next to the class): run
// by the worker, it queues an invocation of the function under `key` with its handle
// (once = false, so the function stays registered), and never touches Lua.

// poll_callback(): no values, or the function and its argument.
int poll_callback(lua_State* L);

}  // namespace velmar::ffi::lua
