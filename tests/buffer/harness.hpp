// A buffer worker wired to in-memory stream ends, run on the process-wide runtime, with
// the log captured at DEBUG.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/worker.hpp"
#include "log/sink.hpp"
#include "runtime/task.hpp"

// gtest's ASSERT_* return void, which a coroutine cannot; these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "expected true: " << #cond;    \
    co_return;                                      \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace velmar::testing {

// The value of a controller result; a failure is reported and gives a default value.
template <class T>
T ok(Result<T, ControllerError> r) {
  if (!r.ok()) {
    ADD_FAILURE() << "controller error: " << display_text(r.error());
    return T();
  }
  return std::move(r).value();
}

inline log::Capture& captured_log() {
  static std::shared_ptr<log::Capture> capture = [] {
    auto c = std::make_shared<log::Capture>();
    log::install(std::make_unique<log::CaptureSink>(c), log::Level::Debug);
    return c;
  }();
  return *capture;
}

// The captured lines that contain `needle`, in order.
inline std::vector<std::string> log_lines_with(std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& line : captured_log().lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Messages of the worker's own log lines, in order.
inline std::vector<std::string> worker_messages() {
  std::vector<std::string> out;
  const std::string target = "velmar::buffer::worker: ";
  for (const std::string& line : captured_log().lines()) {
    auto at = line.find(target);
    if (at == std::string::npos) continue;
    std::string msg = line.substr(at + target.size());
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    out.push_back(msg);
  }
  return out;
}

// Runs `body` as a task and blocks until it ends.
template <class T>
T run(asio::awaitable<T> body) {
  return runtime::spawn(std::move(body)).join();
}

// Lets every other runnable task take a few turns.
inline asio::awaitable<void> settle(int rounds = 20) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// The server's side of an in-memory buffer stream: what it puts here reaches the worker
// as the stream's replies, through the same decoding as replies off the wire.
using ServerEnd = runtime::UnboundedSender<network::detail::RawItem>;

inline std::pair<ServerEnd, BufferIncoming> memory_stream() {
  auto [tx, rx] = runtime::unbounded_channel<network::detail::RawItem>();
  return {std::move(tx), BufferIncoming(network::detail::RawStream{std::move(rx), nullptr})};
}

struct Buffer {
  BufferController controller;
  runtime::Receiver<proto::Operation> sent;  // what the worker sent out
  ServerEnd server;                          // what the server delivers

  // Delivers one patch from another replica.
  void deliver(std::string data) {
    proto::BufferEvent event;
    event.mutable_op()->set_data(std::move(data));
    server.send(event.SerializeAsString());
  }
  // Ends the stream with a failing status.
  void fail(grpc::Status status) { server.send(Err(std::move(status))); }
};

inline Buffer start_buffer(std::unique_ptr<buffer::BufferReplica> replica,
                           std::size_t outgoing_capacity = 256) {
  captured_log();
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(outgoing_capacity);
  auto [srv_tx, srv_rx] = memory_stream();
  BufferController c = buffer::spawn_buffer_worker_on(std::move(replica), "notes.txt",
                                                      std::move(out_tx), std::move(srv_rx), "team");
  return Buffer{std::move(c), std::move(out_rx), std::move(srv_tx)};
}

// A worker on the text engine, for the local user `user`.
inline Buffer start_engine_buffer(const Uuid& user, std::string path) {
  captured_log();
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(256);
  auto [srv_tx, srv_rx] = memory_stream();
  BufferController c = spawn_buffer_worker(user, std::move(path), std::move(out_tx),
                                           std::move(srv_rx), "team");
  return Buffer{std::move(c), std::move(out_rx), std::move(srv_tx)};
}

}  // namespace velmar::testing
