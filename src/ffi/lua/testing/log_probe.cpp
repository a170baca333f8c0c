// Log sources for the log set-up specs, which run before the client classes exist: an
// event at a chosen level from the Lua thread, and an editing session on a buffer worker
// whose server stream is kept in memory, which logs from the runtime as a real one does.
#include <lua.hpp>

#include <string>

#include "api/types.hpp"
#include "buffer/worker.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"

namespace velmar::ffi::lua::testing {
namespace {

Result<void> emit(std::string level, std::string message) {
  log::Level l;
  if (level == "error") {
    l = log::Level::Error;
  } else if (level == "warn") {
    l = log::Level::Warn;
  } else if (level == "info") {
    l = log::Level::Info;
  } else if (level == "debug") {
    l = log::Level::Debug;
  } else {
    return LuaError::runtime("unknown level " + level);
  }
  log::event(l, "velmar::testing", message);
  return {};
}

struct MemoryBuffer {
  std::optional<BufferController> controller;
  runtime::Receiver<proto::Operation> sent;
  runtime::UnboundedSender<network::detail::RawItem> server;
};

MemoryBuffer open_buffer() {
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(256);
  auto [srv_tx, srv_rx] = runtime::unbounded_channel<network::detail::RawItem>();
  BufferController c = spawn_buffer_worker(Uuid::new_v4(), "notes.txt", std::move(out_tx),
                                           BufferIncoming(network::detail::RawStream{std::move(srv_rx), nullptr}),
                                           "team");
  return MemoryBuffer{std::move(c), std::move(out_rx), std::move(srv_tx)};
}

// Closes the buffer and waits until its worker has stopped (it then drops its end of the
// outgoing queue).
asio::awaitable<void> close_buffer(MemoryBuffer& b) {
  b.controller.reset();
  for (;;) {
    auto op = co_await b.sent.recv();
    if (!op) break;
  }
}

// Two replicas of "notes.txt" in workspace "team": the writer types `text` (ASCII) one
// character at a time, each patch is relayed to the reader, which takes and acknowledges
// every update. Yields the reader's content once both workers have stopped, so that every
// line they log comes before the promise's value.
asio::awaitable<TaskOutput> run_edit_session(std::string text) {
  MemoryBuffer writer = open_buffer();
  MemoryBuffer reader = open_buffer();
  for (std::uint32_t i = 0; i < text.size(); ++i) {
    if (!writer.controller->send(TextChange{i, i, text.substr(i, 1)})) co_return LuaError::runtime("send failed");
    auto op = co_await writer.sent.recv();
    if (!op) co_return LuaError::runtime("writer stopped");
    proto::BufferEvent event;
    *event.mutable_op() = std::move(*op);
    reader.server.send(event.SerializeAsString());
    auto update = co_await reader.controller->recv();
    if (!update) co_return LuaError::runtime("reader stopped");
    reader.controller->ack(update.value().version);
  }
  auto content = co_await reader.controller->content();
  if (!content) co_return LuaError::runtime("no content");
  co_await close_buffer(writer);
  co_await close_buffer(reader);
  co_return CallbackArg(std::move(content).value());
}

Result<Promise> edit_session(std::string text) {
  return spawn_promise(run_edit_session(std::move(text)));
}

void set_function(lua_State* L, const char* name, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_setfield(L, -2, name);
}

}  // namespace

void add_log_functions(lua_State* L) {
  set_function(L, "emit", module_function<&emit>());
  set_function(L, "edit_session", module_function<&edit_session>());
}

}  // namespace velmar::ffi::lua::testing
