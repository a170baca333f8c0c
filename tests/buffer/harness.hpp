// A buffer worker wired to in-memory stream ends, run on the process-wide runtime, with
// the log captured at DEBUG.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/worker.hpp"
#include "support/worker_harness.hpp"

namespace velmar::testing {

// Messages of the worker's own log lines, in order.
inline std::vector<std::string> worker_messages() { return target_messages("velmar::buffer::worker"); }

inline std::pair<ServerEnd, BufferIncoming> memory_stream() {
  return memory_reply_stream<proto::BufferEvent>();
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
                                                      std::move(out_tx), std::move(srv_rx), "team")
                           .controller;
  return Buffer{std::move(c), std::move(out_rx), std::move(srv_tx)};
}

// A worker on the text engine, for the local user `user`.
inline Buffer start_engine_buffer(const Uuid& user, std::string path) {
  captured_log();
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(256);
  auto [srv_tx, srv_rx] = memory_stream();
  BufferController c =
      spawn_buffer_worker(user, std::move(path), std::move(out_tx), std::move(srv_rx), "team").controller;
  return Buffer{std::move(c), std::move(out_rx), std::move(srv_tx)};
}

}  // namespace velmar::testing
