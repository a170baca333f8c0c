#include "ffi/lua/ext/log.hpp"

#include <memory>

#include "api/types.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "ffi/lua/utf8.hpp"
#include "log/sink.hpp"
#include "network/transport_log.hpp"
#include "runtime/task.hpp"

namespace velmar::ffi::lua {

Result<Printer> FromLua<Printer>::read(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: return Printer{std::monostate{}};
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      std::string_view path(s, len);
      // The system would open the path cut at the NUL: another file than the one named.
      if (path.find('\0') != std::string_view::npos) {
        return LuaError::from_lua("string", "printer", "a file path holds no NUL byte");
      }
      return Printer{utf8_lossy(path)};
    }
    case LUA_TFUNCTION: return Printer{LuaFunction{index}};
    default: return LuaError::from_lua(lua_type_name(L, index), "printer", "expected nil, string or function");
  }
}

void LuaLogWriter::write(std::string_view line) { tx.send(utf8_lossy(line)); }

asio::awaitable<void> forward_log_lines(runtime::Receiver<std::string> lines, std::string key) {
  for (;;) {
    std::optional<std::string> line = co_await lines.recv();
    if (!line) break;
    callback_channel().invoke(key, CallbackArg(std::move(*line)), false);
  }
}

namespace {

bool install_stderr(log::Level level) { return log::install(std::make_unique<log::StderrSink>(), level); }

Result<bool> install_file(const std::string& path, log::Level level) {
  try {
    return log::install_with([&path] { return log::FileSink::open(path); }, level);
  } catch (const log::FileSinkError& e) {
    return LuaError::runtime(e.what());
  }
}

Result<bool> install_function(lua_State* L, LuaFunction fn, log::Level level) {
  std::string key = Uuid::new_v4().to_string();
  if (auto stored = registry_store(L, key, fn.index); !stored) return std::move(stored).error();
  try {
    // Before installing: without a runtime no line would ever reach the function, and the
    // call must then leave nothing installed.
    runtime::runtime();
  } catch (const std::exception& e) {
    (void)registry_remove(L, key);
    return LuaError::runtime(e.what());
  }
  auto [tx, rx] = runtime::unbounded_channel<std::string>();
  if (!log::install(std::make_unique<LuaLogWriter>(std::move(tx)), level)) {
    (void)registry_remove(L, key);
    return false;
  }
  // Detached: the task lives as long as the subscriber's end of the queue, for good.
  (void)runtime::spawn(forward_log_lines(std::move(rx), std::move(key)));
  return true;
}

}  // namespace

Result<bool> setup_tracing(lua_State* L, Printer printer, Truthy debug) {
  const log::Level level = debug.value ? log::Level::Debug : log::Level::Info;
  // The subscriber stays for the process. A second set-up must leave it alone, and must
  // not open (so truncate) a file either: the path may be the very file being written.
  if (log::installed()) return false;
  Result<bool> installed = false;
  if (auto* path = std::get_if<std::string>(&printer.target)) {
    installed = install_file(*path, level);
  } else if (auto* fn = std::get_if<LuaFunction>(&printer.target)) {
    installed = install_function(L, *fn, level);
  } else {
    installed = install_stderr(level);
  }
  if (installed && installed.value()) network::set_transport_log_level(level);
  return installed;
}

}  // namespace velmar::ffi::lua
