// Synthetic tasks for the promise, driver and callback specs: sleep, then yield a value,
// fail, or throw; plus a log capture and a nested Lua state that is closed while a
// driver runs.
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "log/log.hpp"

extern "C" int luaopen_velmar_testing(lua_State* L);

namespace velmar::ffi::lua::testing {

struct Millis {
  int value;
};

}  // namespace velmar::ffi::lua::testing

namespace velmar::ffi::lua {

template <>
struct FromLua<testing::Millis> {
  static Result<testing::Millis> read(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return LuaError::from_lua(lua_type_name(L, index), "milliseconds");
    const lua_Number n = lua_tonumber(L, index);
    // Kept to a day so that the cast stays defined (NaN counts as 0).
    if (!(n > 0)) return testing::Millis{0};
    return testing::Millis{n >= 86'400'000 ? 86'400'000 : static_cast<int>(n)};
  }
};

}  // namespace velmar::ffi::lua

namespace velmar::ffi::lua::testing {
namespace {

std::atomic<int> finished_tasks{0};

asio::awaitable<void> sleep_for(int ms) {
  asio::steady_timer timer(runtime::runtime().timer_context(), std::chrono::milliseconds(ms));
  if (std::error_code ec = co_await runtime::wait_timer(timer)) throw asio::system_error(ec);
}

asio::awaitable<TaskOutput> sleep_then(int ms, std::optional<std::string> value) {
  co_await sleep_for(ms);
  ++finished_tasks;
  if (value) co_return CallbackArg(std::move(*value));
  co_return CallbackArg();
}

asio::awaitable<TaskOutput> sleep_then_fail(int ms, std::string message) {
  co_await sleep_for(ms);
  ++finished_tasks;
  co_return LuaError::runtime(std::move(message));
}

asio::awaitable<TaskOutput> sleep_then_throw(int ms) {
  co_await sleep_for(ms);
  throw std::runtime_error("synthetic failure");
}

// Yields "lua" when it ran on the thread that spawned it, else "other".
asio::awaitable<TaskOutput> report_thread(int ms, std::thread::id spawner) {
  co_await sleep_for(ms);
  co_return CallbackArg(std::string(std::this_thread::get_id() == spawner ? "lua" : "other"));
}

Result<Promise> sleep(Millis ms, std::optional<std::string> value) { return spawn_promise(sleep_then(ms.value, std::move(value))); }
Result<Promise> fail(Millis ms, std::string message) { return spawn_promise(sleep_then_fail(ms.value, std::move(message))); }
Result<Promise> throws(Millis ms) { return spawn_promise(sleep_then_throw(ms.value)); }
Result<Promise> where(Millis ms) { return spawn_promise(report_thread(ms.value, std::this_thread::get_id())); }

CallbackArg sample(const std::string& kind) {
  Selection sel{0, 1, 2, 3, "b.txt"};
  User user{Uuid::from_halves(1, 2), "dana"};
  if (kind == "str") return CallbackArg(std::string("text"));
  if (kind == "vecstr") return CallbackArg(std::vector<std::string>{"a", "b"});
  if (kind == "vecuser") return CallbackArg(std::vector<User>{user, user});
  if (kind == "event") return CallbackArg(Event{Event::UserLeave{"dana"}});
  if (kind == "maybe_event") return CallbackArg(std::optional<Event>(Event{Event::FileTreeUpdated{"x"}}));
  if (kind == "no_event") return CallbackArg(std::optional<Event>());
  if (kind == "cursor") return CallbackArg(Cursor{"dana", sel});
  if (kind == "no_cursor") return CallbackArg(std::optional<Cursor>());
  if (kind == "selection") return CallbackArg(sel);
  if (kind == "no_selection") return CallbackArg(std::optional<Selection>());
  if (kind == "text_change") return CallbackArg(TextChange{1, 2, "z"});
  if (kind == "no_text_change") return CallbackArg(std::optional<TextChange>());
  if (kind == "update") return CallbackArg(BufferUpdate{7, {1}, TextChange{0, 1, ""}});
  if (kind == "no_update") return CallbackArg(std::optional<BufferUpdate>());
  if (kind == "handle") return CallbackArg(handle_arg<HandleSlot::Client>(Probe("handed")));
  return CallbackArg();
}

asio::awaitable<TaskOutput> yield_sample(std::string kind) { co_return sample(kind); }

Result<Promise> yield(std::string kind) { return spawn_promise(yield_sample(std::move(kind))); }

int finished() { return finished_tasks.load(); }

// Sleeps the Lua thread without driving the runtime.
void nap(Millis ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms.value)); }

// Queues an entry for `key` as a controller callback would.
void queue(std::string key, std::string value, Truthy once) {
  callback_channel().invoke(std::move(key), CallbackArg(std::move(value)), once.value);
}

// Log lines, kept in memory once capture() installed the subscriber.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};
Captured& captured() {
  static Captured* c = new Captured();
  return *c;
}

class MemorySink : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(captured().mu);
    captured().lines.emplace_back(line);
  }
};

bool capture_logs() { return log::install(std::make_unique<MemorySink>(), log::Level::Debug); }

Pushed logs(lua_State* L) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(captured().mu);
    lines.swap(captured().lines);
  }
  lua_createtable(L, static_cast<int>(lines.size()), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lua_pushlstring(L, lines[i].data(), lines[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return Pushed{1};
}

// A host that closes its Lua state while a driver runs and then carries on: a nested
// state loads this module, starts a driver and leaves a pending and_then, and is closed.
// Returns an error text, or nothing.
Result<void> close_state_while_driving() {
  lua_State* L2 = luaL_newstate();
  if (L2 == nullptr) return LuaError::runtime("no state");
  luaL_openlibs(L2);
  lua_pushcfunction(L2, luaopen_velmar_testing);
  lua_setglobal(L2, "open");
  const char* chunk =
      "local T = open()\n"
      "driver = T.module.setup_driver()\n"
      "T.sleep(20, 'late'):and_then(function() end)\n"
      "pending = T.sleep(5000, 'never')\n";
  if (luaL_dostring(L2, chunk) != 0) {
    std::string err = lua_tostring(L2, -1) ? lua_tostring(L2, -1) : "error";
    lua_close(L2);
    return LuaError::runtime(err);
  }
  lua_close(L2);
  return {};
}

}  // namespace

void add_task_functions(lua_State* L) {
  set_function(L, "sleep", module_function<&sleep>());
  set_function(L, "fail", module_function<&fail>());
  set_function(L, "throws", module_function<&throws>());
  set_function(L, "where", module_function<&where>());
  set_function(L, "yield", module_function<&yield>());
  set_function(L, "finished", module_function<&finished>());
  set_function(L, "nap", module_function<&nap>());
  set_function(L, "queue", module_function<&queue>());
  set_function(L, "capture_logs", module_function<&capture_logs>());
  set_function(L, "logs", module_function<&logs>());
  set_function(L, "close_state_while_driving", module_function<&close_state_while_driving>());
}

}  // namespace velmar::ffi::lua::testing
