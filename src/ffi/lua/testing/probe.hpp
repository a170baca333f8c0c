// The test-only Probe class: a labelled value for exercising dispatch and hand-outs.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <lua.hpp>

#include "ffi/lua/bind/class.hpp"

namespace velmar::ffi::lua::testing {

extern std::atomic<int> live_probes;

// Counts the handles (controllers, clients, workspaces) the helpers make or are shown, by
// their shared record, so that the memory-error host can see one kept alive by a value
// that never reached Lua.
void track_handle(std::weak_ptr<const void> inner);

// A value with a label; counts live instances so that tests can watch __gc.
class Probe {
 public:
  explicit Probe(std::string label) : label_(std::move(label)) { ++live_probes; }
  Probe(const Probe& other) : label_(other.label_) { ++live_probes; }
  Probe(Probe&& other) noexcept : label_(std::move(other.label_)) { ++live_probes; }
  Probe& operator=(Probe&&) = delete;
  ~Probe() { --live_probes; }

  std::string label_;
};

// A second class, for wrong-class errors.
struct Other {
  int unused = 0;
};

// Sets field `name` of the table on top of the stack to `fn`.
inline void set_function(lua_State* L, const char* name, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_setfield(L, -2, name);
}

// The parts of the test module's table, each from a file of its own.
void add_task_functions(lua_State* L);
void add_buffer_functions(lua_State* L);
void add_log_functions(lua_State* L);
void add_cursor_functions(lua_State* L);
void add_session_functions(lua_State* L);

}  // namespace velmar::ffi::lua::testing

namespace velmar::ffi::lua {

template <>
struct ClassTraits<testing::Probe> {
  static constexpr const char* name = "Probe";
  static void members(Members<testing::Probe>& m);
};

}  // namespace velmar::ffi::lua
