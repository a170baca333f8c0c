// A cursor worker wired to in-memory stream ends and a participant map, run on the
// process-wide runtime, with the log captured at DEBUG.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cursor/worker.hpp"
#include "workspace/inner.hpp"
#include "support/worker_harness.hpp"

namespace velmar::testing {

inline std::vector<std::string> cursor_worker_messages() {
  return target_messages("velmar::cursor::worker");
}

struct Cursors {
  std::shared_ptr<UserMap> users;
  std::optional<CursorController> controller;    // reset to drop the test's handle
  runtime::Receiver<proto::CursorPosition> sent;  // what the worker sent out
  ServerEnd server;                               // what the server delivers

  // Delivers another user's cursor.
  void deliver(const Uuid& user, const Selection& sel) {
    proto::CursorEvent event;
    event.mutable_user()->set_hi(user.hi());
    event.mutable_user()->set_lo(user.lo());
    *event.mutable_position() =
        network::cursor_position(sel.buffer, sel.start_row, sel.start_col, sel.end_row, sel.end_col);
    server.send(event.SerializeAsString());
  }
  // Ends the stream as a clean end of the call would.
  void end() { server = ServerEnd(); }
  void fail(grpc::Status status) { server.send(Err(std::move(status))); }
  const CursorController& c() const { return *controller; }
};

inline Cursors start_cursors(std::size_t outgoing_capacity = 128) {
  captured_log();
  auto users = std::make_shared<UserMap>();
  auto [out_tx, out_rx] = runtime::channel<proto::CursorPosition>(outgoing_capacity);
  auto [srv_tx, srv_rx] = memory_reply_stream<proto::CursorEvent>();
  CursorController c =
      spawn_cursor_worker([users](const Uuid& id) { return users->get(id); }, std::move(out_tx), std::move(srv_rx),
                          "team")
          .controller;
  return Cursors{users, std::move(c), std::move(out_rx), std::move(srv_tx)};
}

}  // namespace velmar::testing
