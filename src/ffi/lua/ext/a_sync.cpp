#include "ffi/lua/ext/a_sync.hpp"

#include "api/types.hpp"
#include "log/log.hpp"

namespace velmar::ffi::lua {

namespace {

constexpr std::string_view kTarget = "velmar::ffi::lua::ext::a_sync";

// Also true once the handle has been taken, so a ready promise can still refuse to be awaited.
bool promise_ready(const Promise& p) { return !p.handle || p.handle->is_finished(); }

std::optional<runtime::Task<TaskOutput>> take_handle(Promise& p) {
  auto h = std::move(p.handle);
  // Moving from an optional leaves it engaged, so without this reset a second call would find a
  // moved-from handle instead of none.
  p.handle.reset();
  return h;
}

Result<Pushed> promise_await(lua_State* L, Promise& p) {
  auto handle = take_handle(p);
  if (!handle) return promise_already_awaited();
  std::optional<TaskOutput> out;
  try {
    out.emplace(handle->join());
  } catch (const std::exception& e) {  // JoinError, or no runtime to drive
    return LuaError::runtime(e.what());
  }
  // Here the join worked but the task itself ended with an error, which becomes the error of this
  // call.
  if (!*out) return std::move(*out).error();
  // Under protection: the task's output is alive here.
  auto pushed = protected_call(L, 0, 1, [&out](lua_State* L) {
    out->value().into_lua(L);
    return 1;
  });
  if (!pushed) return std::move(pushed).error();
  return Pushed{1};
}

Result<void> promise_cancel(Promise& p) {
  auto handle = take_handle(p);
  if (!handle) return promise_already_awaited();
  handle->abort();
  return {};
}

// Takes its arguments by value because the coroutine outlives the and_then call that spawned it.
asio::awaitable<void> and_then_task(std::string key, runtime::Task<TaskOutput> handle) {
  std::optional<TaskOutput> out;
  try {
    out.emplace(co_await handle.wait());
  } catch (const std::exception& e) {
    log::error(kTarget, "could not join promise to run callback: {}", e.what());
  }
  if (!out) {
    // Nothing will invoke the function any more: let the Lua side drop it.
    callback_channel().release(std::move(key));
  } else if (!*out) {
    callback_channel().failure(out->error(), std::move(key));
  } else {
    // The entry is one-shot: poll_callback drops the stored function from the registry as it hands
    // it over.
    callback_channel().invoke(std::move(key), std::move(*out).value(), true);
  }
}

// The function is stored first, under a fresh key, so a failed store leaves the promise unused;
// the early exits after that remove the key again, or the function would stay in the registry.
Result<void> promise_and_then(lua_State* L, Promise& p, LuaFunction fn) {
  std::string key = Uuid::new_v4().to_string();
  if (auto stored = registry_store(L, key, fn.index); !stored) return std::move(stored).error();
  if (!p.handle) {
    (void)registry_remove(L, key);
    return promise_already_awaited();
  }
  try {
    // Obtain the runtime before taking the handle: without one, the promise stays as it was.
    runtime::runtime();
  } catch (const std::exception& e) {
    (void)registry_remove(L, key);
    return LuaError::runtime(e.what());
  }
  auto handle = take_handle(p);
  runtime::spawn(and_then_task(std::move(key), std::move(*handle)));
  return {};
}

std::string driver_tostring(const Driver& d) { return d.driver->debug(); }

Result<bool> driver_stop(Driver& d) {
  switch (d.driver->stop()) {
    case runtime::Driver::StopResult::Stopped: return true;
    case runtime::Driver::StopResult::AlreadyStopped: return false;
    // Leaves the switch for the error below, so Lua sees a raised error rather than false.
    case runtime::Driver::StopResult::Panicked: break;
  }
  return LuaError::runtime("runtime thread panicked: Any { .. }");
}

}  // namespace

LuaError promise_already_awaited() { return LuaError::runtime("Promise already awaited"); }

Result<Promise> spawn_promise(asio::awaitable<TaskOutput> body) {
  try {
    // The task takes its first steps on this thread when nobody else drives: an answer
    // the worker has at hand is then ready before the promise is returned.
    runtime::Runtime::RunHere here;
    return Promise(runtime::spawn(std::move(body)));
  } catch (const runtime::RuntimeError& e) {
    return LuaError::runtime(e.what());
  }
}

Promise ready_promise(CallbackArg value) { return Promise(runtime::ready(TaskOutput(std::move(value)))); }

Result<Driver> setup_driver(Truthy block) {
  try {
    if (block.value) runtime::Driver::drive_forever();
    return Driver(std::make_unique<runtime::Driver>());
  } catch (const std::exception& e) {
    return LuaError::runtime(e.what());
  }
}

void ClassTraits<Promise>::members(Members<Promise>& m) {
  m.field<&promise_ready>("ready");
  m.method<&promise_await>("await");
  m.method<&promise_cancel>("cancel");
  m.method<&promise_and_then>("and_then");
}

void ClassTraits<Driver>::members(Members<Driver>& m) {
  m.tostring<&driver_tostring>();
  m.method<&driver_stop>("stop");
}

}  // namespace velmar::ffi::lua
