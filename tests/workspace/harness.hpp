// A workspace worker wired to an in-memory event stream and a workspace record made in
// memory (its services describe a channel that is never connected), run on the
// process-wide runtime, with the log captured at DEBUG.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffer/worker.hpp"
#include "cursor/worker.hpp"
#include "events.hpp"
#include "network/messages.hpp"
#include "support/worker_harness.hpp"
#include "workspace/inner.hpp"
#include "workspace/worker.hpp"

namespace velmar::testing {

inline std::vector<std::string> workspace_worker_messages() { return target_messages("velmar::workspace"); }

inline proto::User user_message(const Uuid& id, const std::string& name) {
  proto::User user;
  user.mutable_id()->set_hi(id.hi());
  user.mutable_id()->set_lo(id.lo());
  user.set_name(name);
  return user;
}

inline proto::WorkspaceEvent join_event(const Uuid& id, const std::string& name) {
  proto::WorkspaceEvent e;
  *e.mutable_join()->mutable_user() = user_message(id, name);
  return e;
}
inline proto::WorkspaceEvent leave_event(const Uuid& id, const std::string& name) {
  proto::WorkspaceEvent e;
  *e.mutable_leave()->mutable_user() = user_message(id, name);
  return e;
}
inline proto::WorkspaceEvent create_event(const std::string& path) {
  proto::WorkspaceEvent e;
  e.mutable_create()->set_path(path);
  return e;
}
inline proto::WorkspaceEvent rename_event(const std::string& before, const std::string& after) {
  proto::WorkspaceEvent e;
  e.mutable_rename()->set_before(before);
  e.mutable_rename()->set_after(after);
  return e;
}
inline proto::WorkspaceEvent delete_event(const std::string& path) {
  proto::WorkspaceEvent e;
  e.mutable_delete_()->set_path(path);
  return e;
}

struct Joined {
  std::optional<Workspace> ws;       // reset to drop the test's handle
  std::weak_ptr<WorkspaceInner> record;
  ServerEnd server;                  // what the server delivers on the event stream
  runtime::Task<void> worker;
  // The cursor worker's ends, kept so that it runs as in a join.
  ServerEnd cursor_server;
  runtime::Receiver<proto::CursorPosition> cursor_sent;

  void deliver(const proto::WorkspaceEvent& event) { server.send(event.SerializeAsString()); }
  // Ends the stream as a clean end of the call would.
  void end() { server = ServerEnd(); }
  void fail(grpc::Status status) { server.send(Err(std::move(status))); }
  const Workspace& w() const { return *ws; }
};

// Joined workspace `name` for the local user `me`, as Workspace::connect wires it, but
// with nobody on the other side of its streams. `poll_spare`, when given, is set to a
// second sender of the pollers queue, which then stays open without the record.
inline Joined start_workspace(const std::string& name, const User& me,
                              runtime::UnboundedSender<WorkspaceWake>* poll_spare = nullptr) {
  captured_log();
  auto channel = network::Channel::describe("http://127.0.0.1:1", /*own_connection=*/true);
  EXPECT_TRUE(channel.ok());
  network::TokenHolder session{proto::Token()};
  network::TokenHolder token{proto::Token()};
  network::WorkspaceInterceptor interceptor(session.channel(), token.channel());
  network::Services services{network::WorkspaceClient(*channel, interceptor),
                             network::BufferClient(*channel, interceptor),
                             network::CursorClient(*channel, interceptor)};

  auto [cursor_tx, cursor_rx] = runtime::channel<proto::CursorPosition>(128);
  auto [cursor_srv_tx, cursor_srv_rx] = memory_reply_stream<proto::CursorEvent>();
  auto users = std::make_shared<UserMap>();
  CursorController cursor =
      spawn_cursor_worker([users](const Uuid& id) { return users->get(id); }, std::move(cursor_tx),
                          std::move(cursor_srv_rx), name)
          .controller;

  auto [srv_tx, srv_rx] = memory_reply_stream<proto::WorkspaceEvent>();
  auto [record, worker] = workspace::spawn_workspace_worker(std::move(srv_rx), name, std::make_shared<const User>(me),
                                                            std::move(cursor), std::move(services), std::move(users));
  if (poll_spare) *poll_spare = record->poll_tx;
  return Joined{Workspace(record), record, std::move(srv_tx), std::move(worker), std::move(cursor_srv_tx),
                std::move(cursor_rx)};
}

// A buffer controller whose worker runs on in-memory stream ends, for the record's map;
// the ends go into `keep`.
struct BufferEnds {
  ServerEnd server;
  runtime::Receiver<proto::Operation> sent;
};
inline BufferController memory_buffer(const Uuid& user, const std::string& path, std::vector<BufferEnds>& keep) {
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(256);
  auto [srv_tx, srv_rx] = memory_reply_stream<proto::BufferEvent>();
  keep.push_back(BufferEnds{std::move(srv_tx), std::move(out_rx)});
  return spawn_buffer_worker(user, path, std::move(out_tx), std::move(srv_rx), "team").controller;
}

}  // namespace velmar::testing
