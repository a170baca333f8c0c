// The asynchronous side of the module: promises over runtime tasks, and the driver
// thread that runs those tasks while Lua does other things.
//
// Every asynchronous Lua method spawns one task that ends with a TaskOutput and returns
// its Promise at once (`spawn_promise`; for a call of the core, `promise_of`). The task
// runs only while some thread drives the runtime: a Driver's thread, a blocking
// setup_driver, or a Promise.await with no driver.
#pragma once

#include <lua.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/bind/core_errors.hpp"
#include "ffi/lua/bind/result.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "runtime/driver.hpp"
#include "runtime/task.hpp"

namespace velmar::ffi::lua {

// What a promise's task ends with: the value for Lua, or the runtime error to raise.
using TaskOutput = Result<CallbackArg>;

class Promise {
 public:
  explicit Promise(runtime::Task<TaskOutput> handle) : handle(std::move(handle)) {}

  // Present until the first await, cancel or and_then takes it.
  std::optional<runtime::Task<TaskOutput>> handle;
};

// Spawns `body` on the runtime; fails when the runtime cannot be created.
Result<Promise> spawn_promise(asio::awaitable<TaskOutput> body);

// A Promise that is ready at once with `value`: for an answer known on the caller's
// thread, which then costs no hand-over to the runtime.
Promise ready_promise(CallbackArg value);

namespace detail {

// A core call's outcome as the task's output: its value through `to_callback_arg` (nil
// for none), its error through `lua_error`.
template <class T, CoreError E>
TaskOutput task_output(velmar::Result<T, E> result) {
  if (!result) return lua_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return CallbackArg();
  } else {
    return to_callback_arg(std::move(result).value());
  }
}

// The frame owns `call` and `args` (the handle among them) until the task ends: the core's
// call may keep `this` or references to its arguments, and the userdata it was made from
// may be collected while it runs.
template <class F, class... Args>
asio::awaitable<TaskOutput> call_task(F call, Args... args) {
  co_return task_output(co_await std::invoke(call, std::move(args)...));
}

template <class T, class E>
asio::awaitable<TaskOutput> await_task(asio::awaitable<velmar::Result<T, E>> operation) {
  co_return task_output(co_await std::move(operation));
}

}  // namespace detail

// A Promise of the core's awaitable call `call(args...)` (a member function takes the
// handle first). Each argument is copied into the task before the call is made, and the
// task holds them, the handle too, until it ends.
template <class F, class... Args>
  requires std::invocable<F, Args...>
Result<Promise> promise_of(F call, Args... args) {
  return spawn_promise(detail::call_task(std::move(call), std::move(args)...));
}

// A Promise of an operation the core has already made: only for one that owns all it
// needs, since the task holds nothing else (no handle).
template <class T, class E>
Result<Promise> promise_of(asio::awaitable<velmar::Result<T, E>> operation) {
  return spawn_promise(detail::await_task(std::move(operation)));
}

// The userdata of a running (or stopped) driver thread.
class Driver {
 public:
  explicit Driver(std::unique_ptr<runtime::Driver> driver) : driver(std::move(driver)) {}
  std::unique_ptr<runtime::Driver> driver;
};

// setup_driver(block): a Driver, or (block true) drives on this thread for good.
Result<Driver> setup_driver(Truthy block);

// The "Promise already awaited" error.
LuaError promise_already_awaited();

template <>
struct ClassTraits<Promise> {
  static constexpr const char* name = "Promise";
  static void members(Members<Promise>& m);
};

template <>
struct ClassTraits<Driver> {
  static constexpr const char* name = "Driver";
  static void members(Members<Driver>& m);
};

}  // namespace velmar::ffi::lua
