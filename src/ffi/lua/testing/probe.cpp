// The test-only module: `require "velmar_testing"` gives the real module table (as
// `module`) and small probes that exercise method dispatch, the error forms and the value
// conversions before the client classes exist.
#include <lua.hpp>

#include <atomic>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>

#include "api/types.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/mod.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua::testing {

std::atomic<int> live_probes{0};

namespace {

struct Tracked {
  std::mutex mu;
  std::vector<std::weak_ptr<const void>> inners;
};
Tracked& tracked() {
  static Tracked* t = new Tracked();
  return *t;
}

}  // namespace

void track_handle(std::weak_ptr<const void> inner) {
  std::lock_guard lock(tracked().mu);
  tracked().inners.push_back(std::move(inner));
}

namespace {

int live_handles() {
  std::lock_guard lock(tracked().mu);
  auto& v = tracked().inners;
  std::erase_if(v, [](const std::weak_ptr<const void>& w) { return w.expired(); });
  return static_cast<int>(v.size());
}

std::string probe_tostring(const Probe& p) { return "Probe(" + debug_quoted(p.label_) + ")"; }
std::string get(const Probe& p) { return p.label_; }
void set(Probe& p, std::string label) { p.label_ = std::move(label); }
std::string label_field(const Probe& p) { return p.label_; }

// echo(s, opt, fn): checks three argument kinds at #2, #3 and #4.
std::string echo(const Probe&, std::string s, std::optional<std::string> opt, LuaFunction) {
  return s + "|" + opt.value_or("nil");
}

Result<void> fail(const Probe&, std::string message) { return LuaError::runtime(std::move(message)); }
[[noreturn]] void throws(const Probe&, std::string message) { throw std::runtime_error(message); }

std::string text_change(const Probe&, TextChange v) { return debug_text(v); }
std::string selection(const Probe&, Selection v) { return debug_text(v); }
std::string config(const Probe&, Config v) { return debug_text(v); }
std::string version(const Probe&, std::vector<std::int64_t> v) { return debug_text(v); }

// Calls fn(self) under pcall while holding a shared (reenter) or exclusive (reenter_mut)
// borrow, and returns what pcall gave: the only way Lua can meet a borrowed value.
Pushed call_back(lua_State* L, LuaFunction fn) {
  lua_pushvalue(L, fn.index);
  lua_pushvalue(L, 1);
  lua_pcall(L, 1, 1, 0);
  return Pushed{1};
}
Pushed reenter(lua_State* L, const Probe&, LuaFunction fn) { return call_back(L, fn); }
Pushed reenter_mut(lua_State* L, Probe&, LuaFunction fn) { return call_back(L, fn); }

// Takes the value out: the userdata counts as destructed afterwards.
std::string destroy(Probe p) { return p.label_; }

// Module functions of the test table.
Probe probe(std::string label) { return Probe(std::move(label)); }
Other other() { return Other{}; }
int live() { return live_probes.load(); }
Result<void> raise(std::string message) { return LuaError::runtime(std::move(message)); }

}  // namespace
}  // namespace velmar::ffi::lua::testing

namespace velmar::ffi::lua {

void ClassTraits<testing::Probe>::members(Members<testing::Probe>& m) {
  {
    using namespace testing;
    m.tostring<&probe_tostring>();
    m.method<&get>("get");
    m.method<&set>("set");
    m.method<&echo>("echo");
    m.method<&fail>("fail");
    m.method<&throws>("throws");
    m.method<&text_change>("text_change");
    m.method<&selection>("selection");
    m.method<&config>("config");
    m.method<&version>("version");
    m.method<&reenter>("reenter");
    m.method<&reenter_mut>("reenter_mut");
    m.method<&destroy>("destroy");
    m.field<&label_field>("label");
  }
}

template <>
struct ClassTraits<testing::Other> {
  static constexpr const char* name = "Other";
  static void members(Members<testing::Other>&) {}
};

}  // namespace velmar::ffi::lua

namespace velmar::ffi::lua::testing {
namespace {

// Writers: each builds a fixed value of one type and pushes its table.
Pushed writer(lua_State* L, std::string which) {
  Selection sel{1, 2, 3, 4, "a.txt"};
  if (which == "text_change") {
    into_lua(L, TextChange{1, 3, "xy"});
  } else if (which == "selection") {
    into_lua(L, sel);
  } else if (which == "cursor") {
    into_lua(L, Cursor{"bob", sel});
  } else if (which == "user") {
    into_lua(L, User{Uuid::from_halves(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull), "alice"});
  } else if (which == "join") {
    into_lua(L, Event{Event::UserJoin{"carol"}});
  } else if (which == "leave") {
    into_lua(L, Event{Event::UserLeave{"carol"}});
  } else if (which == "tree") {
    into_lua(L, Event{Event::FileTreeUpdated{"src/a.txt"}});
  } else if (which == "update") {
    into_lua(L, BufferUpdate{std::nullopt, {3, 7}, TextChange{0, 0, "a"}});
  } else if (which == "update_hash") {
    into_lua(L, BufferUpdate{-5, {}, TextChange{2, 4, ""}});
  } else {
    lua_pushnil(L);
  }
  return Pushed{1};
}

// The debug texts of the values `writer` builds.
std::string debug(std::string which) {
  Selection sel{1, 2, 3, 4, "a.txt"};
  if (which == "cursor") return debug_text(Cursor{"bob", sel});
  if (which == "user") return debug_text(User{Uuid::from_halves(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull), "alice"});
  if (which == "update") return debug_text(BufferUpdate{std::nullopt, {3, 7}, TextChange{0, 0, "a"}});
  if (which == "update_hash") return debug_text(BufferUpdate{-5, {}, TextChange{2, 4, ""}});
  return "";
}

int build_testing_table(lua_State* L) {
  lua_createtable(L, 0, 8);
  build_module_table(L);
  lua_setfield(L, -2, "module");
  set_function(L, "probe", module_function<&probe>());
  set_function(L, "other", module_function<&other>());
  set_function(L, "live", module_function<&live>());
  set_function(L, "live_handles", module_function<&live_handles>());
  set_function(L, "raise", module_function<&raise>());
  set_function(L, "writer", module_function<&writer>());
  set_function(L, "debug", module_function<&debug>());
  add_task_functions(L);
  add_buffer_functions(L);
  add_log_functions(L);
  add_cursor_functions(L);
  add_session_functions(L);
  return 1;
}

}  // namespace
}  // namespace velmar::ffi::lua::testing

extern "C" __attribute__((visibility("default"))) int luaopen_velmar_testing(lua_State* L) {
  lua_pushcfunction(L, velmar::ffi::lua::testing::build_testing_table);
  lua_call(L, 0, 1);
  return 1;
}
