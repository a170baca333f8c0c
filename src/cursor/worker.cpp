#include "cursor/worker.hpp"

#include <utility>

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

}  // namespace

CursorWorker::CursorWorker(std::shared_ptr<UserMap> users, std::string workspace_id,
                           Channels ends, std::weak_ptr<CursorControllerInner> controller)
    : users_(std::move(users)),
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
  // A source found closed or ended sits out the rest of this turn; each turn starts with
  // all four again.
  bool poll_open = true;
  bool op_open = true;
  bool server_open = true;
  bool stream_open = true;
  for (;;) {
    // The three controller queues close only when every handle is gone. Waiting for the
    // server would keep its stream, and the workspace's connection, open for nobody.
    if (!poll_open && !op_open && !stream_open) {
      log::debug(kTarget, "cursor worker clean-ish exit");
      co_return false;
    }
    Step step = co_await runtime::select_biased(
        runtime::on_if(poll_open, ends_.poll,
                       [&](std::optional<runtime::OneShotSender<std::monostate>> wake) {
                         if (!wake) {
                           poll_open = false;
                           return Step::LeftOut;
                         }
                         pollers_.push_back(std::move(*wake));
                         return Step::Served;
                       }),
        runtime::on_if(op_open, ends_.op,
                       [&](std::optional<Selection> sel) -> asio::awaitable<Step> {
                         if (!sel) {
                           op_open = false;
                           co_return Step::LeftOut;
                         }
                         co_await forward(std::move(*sel));
                         co_return Step::Served;
                       }),
        runtime::on_if(server_open, ends_.server,
                       [&](std::optional<CursorIncoming::Item> item) {
                         if (!item || !item->ok()) {
                           server_open = false;
                           return Step::LeftOut;
                         }
                         return handle_server_cursor(std::move(*item).value());
                       }),
        runtime::on_if(stream_open, ends_.stream,
                       [&](std::optional<runtime::OneShotSender<std::optional<Cursor>>> reply) {
                         if (!reply) {
                           stream_open = false;
                           return Step::LeftOut;
                         }
                         handle_recv(std::move(*reply));
                         return Step::Served;
                       }));
    if (step == Step::Served) co_return true;
    if (step == Step::Stop) co_return false;
  }
}

asio::awaitable<void> CursorWorker::forward(Selection sel) {
  log::debug(kTarget, "received cursor from editor");
  proto::CursorPosition pos = network::cursor_position(std::move(sel.buffer), sel.start_row,
                                                       sel.start_col, sel.end_row, sel.end_col);
  // Waits while 128 positions are queued; nothing else is served meanwhile.
  ext::warn_on_err(ext::sent(co_await ends_.outgoing.send(std::move(pos))), "could not update cursor");
}

CursorWorker::Step CursorWorker::handle_server_cursor(proto::CursorEvent event) {
  std::shared_ptr<CursorControllerInner> controller = controller_.lock();
  if (!controller) {
    log::debug(kTarget, "cursor worker clean (late) exit");
    return Step::Stop;
  }
  log::debug(kTarget, "received cursor from server");
  received_.push_back(std::move(event));
  std::vector<runtime::OneShotSender<std::monostate>> woken = std::move(pollers_);
  pollers_.clear();
  for (auto& wake : woken) {
    ext::warn_on_err(ext::send_reply(wake, std::monostate{}), "poller dropped before unblocking");
  }
  if (std::optional<CursorCallback> cb = ends_.callback.get()) {
    log::debug(kTarget, "running cursor callback");
    (*cb)(CursorController(std::move(controller)));
  }
  return Step::Served;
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
    if (std::optional<User> user = users_->get(id)) {
      answer = Cursor{std::move(user->name), selection_from(event.position())};
    } else {
      log::warn(kTarget, "received cursor for unknown user {}", id.to_string());
    }
  }
  // The failure shows what was refused, as the requester would have seen it.
  ext::warn_on_err(ext::send_reply(reply, std::move(answer)), "client gave up receiving!");
}

}  // namespace cursor

CursorController spawn_cursor_worker(std::shared_ptr<UserMap> users, CursorOutgoing outgoing,
                                     CursorIncoming server, std::string workspace_id) {
  // The task ends by itself; its handle is not kept.
  return start_cursor_worker(std::move(users), std::move(outgoing), std::move(server), std::move(workspace_id))
      .controller;
}

StartedCursorWorker start_cursor_worker(std::shared_ptr<UserMap> users, CursorOutgoing outgoing,
                                        CursorIncoming server, std::string workspace_id) {
  auto [op_tx, op_rx] = runtime::unbounded_channel<Selection>();
  auto [stream_tx, stream_rx] = runtime::channel<runtime::OneShotSender<std::optional<Cursor>>>(1);
  auto [callback_tx, callback_rx] =
      runtime::watch_channel<std::optional<CursorCallback>>(std::nullopt);
  auto [poll_tx, poll_rx] = runtime::unbounded_channel<runtime::OneShotSender<std::monostate>>();

  auto inner = std::make_shared<CursorControllerInner>(CursorControllerInner{
      std::move(op_tx), std::move(stream_tx), std::move(poll_tx), std::move(callback_tx),
      workspace_id});

  cursor::CursorWorker::Channels ends{std::move(op_rx),       std::move(stream_rx),
                                      std::move(poll_rx),     std::move(callback_rx),
                                      std::move(server),      std::move(outgoing)};
  auto worker = std::make_shared<cursor::CursorWorker>(std::move(users), std::move(workspace_id),
                                                       std::move(ends), inner);
  runtime::Task<void> task = runtime::spawn([](std::shared_ptr<cursor::CursorWorker> w) -> asio::awaitable<void> {
    co_await w->work();
  }(std::move(worker)));
  return StartedCursorWorker{CursorController(std::move(inner)), std::move(task)};
}

}  // namespace velmar
