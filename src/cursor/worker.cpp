#include "cursor/worker.hpp"

#include <deque>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "ext/report.hpp"
#include "log/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velmar {
namespace cursor {
namespace {

constexpr std::string_view kTarget = "velmar::cursor::worker";

Selection selection_from(const proto::CursorPosition& pos) {
  return Selection{pos.start().row(), pos.start().col(), pos.end().row(), pos.end().col(),
                   pos.buffer().path()};
}

// The worker's ends of the controller's queues and of the server stream.
struct Ends {
  runtime::Receiver<Selection> op;
  runtime::Receiver<runtime::OneShotSender<std::optional<Cursor>>> stream;
  runtime::Receiver<runtime::OneShotSender<std::monostate>> poll;
  runtime::WatchReceiver<std::optional<CursorCallback>> callback;
  CursorIncoming server;
  CursorOutgoing outgoing;
};

// The sources found closed or ended in one turn.
struct Over {
  bool poll = false;
  bool op = false;
  bool server = false;
  bool stream = false;
};

class CursorWorker {
 public:
  CursorWorker(FindUser find_user, std::string workspace_id, Ends ends,
               std::weak_ptr<CursorControllerInner> controller);

  // Runs until a stop condition holds.
  asio::awaitable<void> work();

 private:
  asio::awaitable<bool> turn();  // false: stop
  // Serves one source not yet over in this turn.
  asio::awaitable<bool> serve(Over& over);
  // A source found closed or ended sits out the rest of the turn, which goes on with the
  // others; each turn starts with all four again.
  asio::awaitable<bool> sit_out(bool& source, Over& over);
  // An arm for one of the controller's queues: a closed one sits out.
  template <class Source, class Serve>
  auto queue(Source& source, bool& closed, Over& over, Serve serve) {
    return runtime::on_item_if(!closed, source, [this, &closed, &over] { return sit_out(closed, over); },
                               std::move(serve));
  }
  asio::awaitable<void> forward(Selection sel);
  bool handle_server_cursor(proto::CursorEvent event);  // false: the controller is gone
  void handle_recv(runtime::OneShotSender<std::optional<Cursor>> reply);

  FindUser find_user_;
  std::string workspace_id_;
  std::vector<runtime::OneShotSender<std::monostate>> pollers_;
  std::deque<proto::CursorEvent> received_;
  Ends ends_;
  std::weak_ptr<CursorControllerInner> controller_;
};

CursorWorker::CursorWorker(FindUser find_user, std::string workspace_id, Ends ends,
                           std::weak_ptr<CursorControllerInner> controller)
    : find_user_(std::move(find_user)),
      workspace_id_(std::move(workspace_id)),
      ends_(std::move(ends)),
      controller_(std::move(controller)) {}

asio::awaitable<void> CursorWorker::work() {
  log::SpanGuard span = log::span(log::Level::Info, "work", {{"ws", debug_quoted(workspace_id_)}});
  log::debug(kTarget, "starting cursor worker");
  while (co_await turn()) {
  }
  log::debug(kTarget, "stopping cursor worker");
  // The caller drops the worker right after: its queue ends, pending pollers, the cursors
  // it holds and the server stream (cancelling the call) go with it.
}

asio::awaitable<bool> CursorWorker::turn() {
  if (controller_.expired()) {
    log::debug(kTarget, "cursor worker clean exit");
    co_return false;
  }
  Over over;
  co_return co_await serve(over);
}

asio::awaitable<bool> CursorWorker::serve(Over& over) {
  co_return co_await runtime::select_biased(
      queue(ends_.poll, over.poll, over,
            [&](runtime::OneShotSender<std::monostate> wake) {
              pollers_.push_back(std::move(wake));
              return true;
            }),
      queue(ends_.op, over.op, over,
            [&](Selection sel) -> asio::awaitable<bool> {
              co_await forward(std::move(sel));
              co_return true;
            }),
      // The end of the call, or its failure, leaves the cursors held.
      runtime::on_if(!over.server, ends_.server,
                     [&](std::optional<CursorIncoming::Item> item) -> asio::awaitable<bool> {
                       if (!item || !item->ok()) co_return co_await sit_out(over.server, over);
                       co_return handle_server_cursor(std::move(*item).value());
                     }),
      queue(ends_.stream, over.stream, over, [&](runtime::OneShotSender<std::optional<Cursor>> reply) {
        handle_recv(std::move(reply));
        return true;
      }));
}

asio::awaitable<bool> CursorWorker::sit_out(bool& source, Over& over) {
  source = true;
  // The three controller queues close only when every handle is gone. Waiting for the
  // server would keep its stream, and the workspace's connection, open for nobody.
  if (over.poll && over.op && over.stream) {
    log::debug(kTarget, "cursor worker clean-ish exit");
    co_return false;
  }
  co_return co_await serve(over);
}

asio::awaitable<void> CursorWorker::forward(Selection sel) {
  log::debug(kTarget, "received cursor from editor");
  proto::CursorPosition pos = network::cursor_position(std::move(sel.buffer), sel.start_row,
                                                       sel.start_col, sel.end_row, sel.end_col);
  // Waits while 128 positions are queued; nothing else is served meanwhile.
  ext::warn_on_err(ext::sent(co_await ends_.outgoing.send(std::move(pos))), "could not update cursor");
}

bool CursorWorker::handle_server_cursor(proto::CursorEvent event) {
  std::shared_ptr<CursorControllerInner> controller = controller_.lock();
  if (!controller) {
    log::debug(kTarget, "cursor worker clean (late) exit");
    return false;
  }
  log::debug(kTarget, "received cursor from server");
  received_.push_back(std::move(event));
  ext::wake_pollers(pollers_, "poller dropped before unblocking");
  if (std::optional<CursorCallback> cb = ends_.callback.get()) {
    log::debug(kTarget, "running cursor callback");
    (*cb)(CursorController(std::move(controller)));
  }
  return true;
}

void CursorWorker::handle_recv(runtime::OneShotSender<std::optional<Cursor>> reply) {
  log::SpanGuard span = log::span(log::Level::Info, "handle_recv");
  std::optional<Cursor> answer;
  if (!received_.empty()) {
    proto::CursorEvent event = std::move(received_.front());
    received_.pop_front();
    Uuid id = network::uuid_from_identity(event.user());
    // Looked up now, not on arrival: the name is the one the user has when the cursor is
    // taken. A cursor of a user the map does not know is lost, not put back.
    if (std::optional<User> user = find_user_(id)) {
      answer = Cursor{std::move(user->name), selection_from(event.position())};
    } else {
      log::warn(kTarget, "received cursor for unknown user {}", id.to_string());
    }
  }
  // The failure shows what was refused, as the requester would have seen it.
  ext::warn_on_err(ext::send_reply(reply, std::move(answer)), "client gave up receiving!");
}

}  // namespace
}  // namespace cursor

ext::Spawned<CursorController> spawn_cursor_worker(FindUser find_user, CursorOutgoing outgoing,
                                                   CursorIncoming server, std::string workspace_id) {
  auto [op_tx, op_rx] = runtime::unbounded_channel<Selection>();
  auto [stream_tx, stream_rx] = runtime::channel<runtime::OneShotSender<std::optional<Cursor>>>(1);
  auto [callback_tx, callback_rx] =
      runtime::watch_channel<std::optional<CursorCallback>>(std::nullopt);
  auto [poll_tx, poll_rx] = runtime::unbounded_channel<runtime::OneShotSender<std::monostate>>();

  auto inner = std::make_shared<CursorControllerInner>(CursorControllerInner{
      std::move(op_tx), std::move(stream_tx), std::move(poll_tx), std::move(callback_tx),
      workspace_id});

  cursor::Ends ends{.op = std::move(op_rx),
                    .stream = std::move(stream_rx),
                    .poll = std::move(poll_rx),
                    .callback = std::move(callback_rx),
                    .server = std::move(server),
                    .outgoing = std::move(outgoing)};
  runtime::Task<void> task = ext::spawn_worker(std::make_shared<cursor::CursorWorker>(
      std::move(find_user), std::move(workspace_id), std::move(ends), inner));
  return {CursorController(std::move(inner)), std::move(task)};
}

}  // namespace velmar
