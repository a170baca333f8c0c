// Log set-up from Lua: `setup_tracing(printer, debug)` installs the process-wide log
// subscriber, writing to standard error (printer nil), a file (a path) or a Lua function.
//
// A Lua function cannot be called from the thread that logs, so its lines go through a
// line queue to `forward_log_lines`, a runtime task that puts one callback entry per line
// on the callback queue; `poll_callback` then hands the function and the line to Lua.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>
#include <variant>

#include <asio.hpp>

#include "ffi/lua/bind/convert.hpp"
#include "ffi/lua/bind/result.hpp"
#include "log/log.hpp"
#include "runtime/channel.hpp"

namespace velmar::ffi::lua {

// The first argument of setup_tracing: nil (standard error), a file path, or a function.
// A number is refused like any other type, not taken for a path.
struct Printer {
  std::variant<std::monostate, std::string, LuaFunction> target;
};

template <>
struct FromLua<Printer> {
  static Result<Printer> read(lua_State* L, int index);
};

// The sink for a Lua logger: every line goes, whole, onto the line queue. It never touches
// Lua and never fails.
class LuaLogWriter final : public log::Sink {
 public:
  explicit LuaLogWriter(runtime::UnboundedSender<std::string> tx) : tx(std::move(tx)) {}
  void write(std::string_view line) override;

  runtime::UnboundedSender<std::string> tx;
};

// Moves lines from the line queue to the callback queue, one entry each, for the function
// stored under `key`. Runs for as long as the subscriber holds the queue: for good.
asio::awaitable<void> forward_log_lines(runtime::Receiver<std::string> lines, std::string key);

// setup_tracing(printer, debug): true when this call installed the subscriber, false when
// one was there already (then nothing is opened, stored or changed).
Result<bool> setup_tracing(lua_State* L, Printer printer, Truthy debug);

}  // namespace velmar::ffi::lua
