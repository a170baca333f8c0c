// The cursor worker: one task per joined workspace between the cursor stream and the
// cursor controller. It forwards the editor's selections to the server, keeps the other
// users' cursors until the editor takes them (without a bound), wakes pollers and runs
// the registered callback when one arrives, and names each cursor's user through the
// workspace's participant map at the moment the cursor is taken.
//
// Each turn serves one source, checked in this fixed order: poll requests, the editor's
// selections, the server stream, cursor requests; so a request made right after a poll
// that an arriving cursor woke sees that cursor. The end of the server stream does not
// stop the worker: it goes on answering from the cursors it holds. It stops when its
// controller is gone, which the three controller queues all closing also tell, and then
// drops the server stream, which cancels the call.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "api/types.hpp"
#include "cursor/controller.hpp"
#include "ext/concurrent_map.hpp"
#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"
#include "runtime/task.hpp"

namespace velmar {

// The request half of the cursor stream: bounded (128), made by whoever opens the stream.
using CursorOutgoing = runtime::Sender<proto::CursorPosition>;
// The response half: the other users' cursors, then the call's end or its failure.
using CursorIncoming = network::ReplyStream<proto::CursorEvent>;
// A workspace's participants by id, kept current by the workspace.
using UserMap = ConcurrentMap<Uuid, User>;

// Starts the cursor worker of one workspace and returns its controller at once.
CursorController spawn_cursor_worker(std::shared_ptr<UserMap> users, CursorOutgoing outgoing,
                                     CursorIncoming server, std::string workspace_id);

// The same, with the worker's task too, for a caller that must know when the worker has
// let go of its stream and of the participants.
struct StartedCursorWorker {
  CursorController controller;
  runtime::Task<void> task;
};
StartedCursorWorker start_cursor_worker(std::shared_ptr<UserMap> users, CursorOutgoing outgoing,
                                        CursorIncoming server, std::string workspace_id);

namespace cursor {

class CursorWorker {
 public:
  // The worker's ends of the controller's queues and of the server stream.
  struct Channels {
    runtime::Receiver<Selection> op;
    runtime::Receiver<runtime::OneShotSender<std::optional<Cursor>>> stream;
    runtime::Receiver<runtime::OneShotSender<std::monostate>> poll;
    runtime::WatchReceiver<std::optional<CursorCallback>> callback;
    CursorIncoming server;
    CursorOutgoing outgoing;
  };

  CursorWorker(std::shared_ptr<UserMap> users, std::string workspace_id, Channels ends,
               std::weak_ptr<CursorControllerInner> controller);

  // Runs until a stop condition holds.
  asio::awaitable<void> work();

 private:
  enum class Step { Served, LeftOut, Stop };

  asio::awaitable<bool> turn();  // false: stop
  asio::awaitable<void> forward(Selection sel);
  Step handle_server_cursor(proto::CursorEvent event);
  void handle_recv(runtime::OneShotSender<std::optional<Cursor>> reply);

  std::shared_ptr<UserMap> users_;
  std::string workspace_id_;
  std::vector<runtime::OneShotSender<std::monostate>> pollers_;
  std::deque<proto::CursorEvent> received_;
  Channels ends_;
  std::weak_ptr<CursorControllerInner> controller_;
};

}  // namespace cursor
}  // namespace velmar
