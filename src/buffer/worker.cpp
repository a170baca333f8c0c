#include "buffer/worker.hpp"

#include <chrono>
#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include "api/hash.hpp"
#include "ext/report.hpp"
#include "log/log.hpp"
#include "rope/utf8.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velmar {
namespace buffer {
namespace {

constexpr std::string_view kTarget = "velmar::buffer::worker";
// How long a worker whose controller is gone waits for the server to end the call.
constexpr std::chrono::seconds kWindDownLimit{3};

Version to_version_list(const Frontier& f) {
  Version v;
  v.reserve(f.size());
  for (std::uint64_t t : f) v.push_back(static_cast<std::int64_t>(t));
  return v;
}

}  // namespace

Frontier canonical_version(const Frontier& f) {
  Frontier sorted = f;
  sorted.sort();
  Frontier out;
  for (std::uint64_t t : sorted) {
    if (out.empty() || out.back() != t) out.push_unsorted(t);
  }
  return out;
}

std::string debug_text(const Frontier& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(f[i]);
  }
  return out + "]";
}

DeltaOp next_delta_op(const PendingOp& op) {
  DeltaOp out{op.time, op.time + op.len, std::nullopt};
  if (!op.pos) return out;
  auto pos = static_cast<std::uint32_t>(*op.pos);
  if (op.is_insert) {
    std::string text = op.content.value_or(std::string());
    std::uint64_t chars = sorvane::utf8::count_chars(text);
    if (chars != op.len) {
      log::warn(kTarget, "Insert span ({}, {}) differs from effective content len ({})", *op.pos,
                *op.pos + op.len, chars);
    }
    out.change = TextChange{pos, pos, std::move(text)};
  } else {
    // A deletion reaches the editor without text, also when the patch carried it: the
    // editor removes the range from its own copy.
    out.change = TextChange{pos, static_cast<std::uint32_t>(*op.pos + op.len), std::string()};
  }
  return out;
}

BufferWorker::BufferWorker(std::unique_ptr<BufferReplica> replica, std::string path,
                           std::string workspace_id, Channels ends,
                           std::weak_ptr<BufferControllerInner> controller)
    : replica_(std::move(replica)),
      path_(std::move(path)),
      workspace_id_(std::move(workspace_id)),
      ends_(std::move(ends)),
      controller_(std::move(controller)) {
  std::tie(flushable_, flush_requests_) = runtime::Flushable::enrol();
}

asio::awaitable<void> BufferWorker::work() {
  log::SpanGuard span = log::span(log::Level::Info, "work",
                                  {{"ws", debug_quoted(workspace_id_)}, {"path", debug_quoted(path_)}});
  log::debug(kTarget, "buffer worker started");
  try {
    Turn turned = Turn::Served;
    while (turned == Turn::Served) turned = co_await turn();
    if (turned == Turn::ControllerGone) co_await wind_down(true);
  } catch (const std::exception& e) {
    // The replica refused to go on (a broken engine invariant). The editor keeps running;
    // this buffer has to be attached again.
    log::error(kTarget, "buffer replica failed: {}", e.what());
  }
  log::debug(kTarget, "buffer worker stopped");
  // The caller drops the worker right after: every queue end, pending poller and reply
  // sender goes with it, and the server stream, which cancels the call if it still runs.
}

asio::awaitable<BufferWorker::Turn> BufferWorker::turn() {
  if (controller_.expired()) {
    log::debug(kTarget, "buffer worker clean exit");
    co_return Turn::ControllerGone;
  }
  // The controller's queues close only when its record is gone.
  co_return co_await runtime::select_biased(
      runtime::on(ends_.ack_rx,
                  [&](std::optional<Frontier> ack) {
                    if (!ack) {
                      log::error(kTarget, "ack channel closed");
                      return Turn::ControllerGone;
                    }
                    handle_ack(*ack);
                    return Turn::Served;
                  }),
      runtime::on(ends_.poller,
                  [&](std::optional<runtime::OneShotSender<std::monostate>> wake) {
                    if (!wake) {
                      log::error(kTarget, "poller channel closed");
                      return Turn::ControllerGone;
                    }
                    pollers_.push_back(std::move(*wake));
                    return Turn::Served;
                  }),
      runtime::on(ends_.ops_in,
                  [&](std::optional<TextChange> change) -> asio::awaitable<Turn> {
                    if (!change) {
                      log::debug(kTarget, "stopping: editor closed channel");
                      co_return Turn::ControllerGone;
                    }
                    // The editor calls ack and send from its own thread, and may do so
                    // while this turn is between looking at the acknowledgements and
                    // taking the change. A change is in the text that includes every
                    // update acknowledged before it, so those go first.
                    apply_queued_acks();
                    co_await handle_editor_changes(std::move(*change));
                    co_return Turn::Served;
                  }),
      // The queue stays open while this worker is enrolled, that is for its whole life.
      runtime::on(flush_requests_,
                  [&](std::optional<runtime::FlushRequest> request) -> asio::awaitable<Turn> {
                    if (!request) co_return Turn::StreamOver;
                    co_return co_await handle_flush(std::move(*request));
                  }),
      runtime::on(ends_.server,
                  [&](std::optional<BufferIncoming::Item> item) {
                    if (!item) {
                      log::info(kTarget, "disconnected from buffer {}", path_);
                      return Turn::StreamOver;
                    }
                    if (!item->ok()) {
                      log::warn(kTarget, "error receiving from server for buffer {}: {}", path_,
                                velmar::full_debug_text(item->error()));
                      return Turn::StreamOver;
                    }
                    return handle_server_change(item->value()) ? Turn::Served : Turn::ControllerGone;
                  }),
      runtime::on(ends_.delta_request,
                  [&](std::optional<runtime::OneShotSender<std::optional<BufferUpdate>>> reply) {
                    if (!reply) {
                      log::error(kTarget, "no more active controllers: can't send changes");
                      return Turn::ControllerGone;
                    }
                    handle_delta_request(std::move(*reply));
                    return Turn::Served;
                  }),
      runtime::on(ends_.content_request,
                  [&](std::optional<runtime::OneShotSender<std::string>> reply) {
                    if (!reply) {
                      log::error(kTarget, "no more active controllers: can't update content");
                      return Turn::ControllerGone;
                    }
                    handle_content_request(std::move(*reply));
                    return Turn::Served;
                  }));
}

asio::awaitable<BufferWorker::Turn> BufferWorker::handle_flush(runtime::FlushRequest request) {
  if (request.depth() == runtime::FlushDepth::Ended) {
    log::debug(kTarget, "closing buffer {} before the runtime stops", path_);
    co_await wind_down(false);
    co_return Turn::StreamOver;  // the request is answered as it goes
  }
  co_await send_queued_changes();
  // The answer waits for the stream's writer in a task of its own: a slow service must
  // not keep this worker from serving the editor once the flush has given up on it.
  runtime::spawn([](asio::awaitable<void> written, runtime::FlushRequest answer) -> asio::awaitable<void> {
    co_await std::move(written);
    answer.done();
  }(ends_.server.written(), std::move(request)));
  co_return Turn::Served;
}

asio::awaitable<void> BufferWorker::send_queued_changes() {
  for (;;) {
    apply_queued_acks();
    auto next = ends_.ops_in.try_recv();
    if (!next.value) break;
    co_await handle_editor_changes(std::move(*next.value));
  }
}

asio::awaitable<void> BufferWorker::wind_down(bool controller_gone) {
  // The changes still queued. The change queue closes once the controller's record is
  // gone, and nothing can be added after that; a host that closes with the controller
  // still there sends nothing more either.
  if (controller_gone) {
    for (;;) {
      apply_queued_acks();
      std::optional<TextChange> change = co_await ends_.ops_in.recv();
      if (!change) break;
      co_await handle_editor_changes(std::move(*change));
    }
  } else {
    co_await send_queued_changes();
  }
  // Half-closes the request stream once the writer has taken what is queued; the server
  // ends the call when it has read the last of it.
  ends_.outgoing = BufferOutgoing();
  auto [expired_tx, expired] = runtime::oneshot<std::monostate>();
  auto limit = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kWindDownLimit);
  runtime::spawn([](std::shared_ptr<asio::steady_timer> timer,
                    runtime::OneShotSender<std::monostate> tx) -> asio::awaitable<void> {
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    (void)tx.send(std::monostate{});
  }(limit, std::move(expired_tx)));
  bool waiting = true;
  while (waiting) {
    waiting = co_await runtime::select_biased(
        // Nobody takes the server's patches any more.
        runtime::on(ends_.server, [](std::optional<BufferIncoming::Item> item) { return item && item->ok(); }),
        runtime::on(expired, [&](std::optional<std::monostate>) {
          log::warn(kTarget, "server did not end buffer {} in time: cancelling", path_);
          return false;
        }));
  }
  limit->cancel();
}

void BufferWorker::apply_queued_acks() {
  for (auto ack = ends_.ack_rx.try_recv(); ack.value; ack = ends_.ack_rx.try_recv()) handle_ack(*ack.value);
}

void BufferWorker::handle_ack(const Frontier& acked) {
  log::debug(kTarget, "client acked change");
  // The editor may give a version back in another order or with an entry twice: it is
  // the same version. One this log cannot name would corrupt the branch.
  const Frontier version = canonical_version(acked);
  if (!replica_->is_valid_version(version)) {
    log::warn(kTarget, "ignoring acknowledged version {}: not a version of this buffer",
              debug_text(acked));
    return;
  }
  if (!replica_->checkout(version)) {
    log::error(kTarget, "could not bring the buffer to acknowledged version {}",
               debug_text(version));
  }
  ext::warn_on_err(ext::sent(ends_.local_version.set(replica_->local_version())), "could not ack local version");
}

void BufferWorker::handle_content_request(runtime::OneShotSender<std::string> reply) {
  if (!replica_->checkout(replica_->version())) {
    log::error(kTarget, "could not bring the buffer to its newest version");
  }
  ext::warn_on_err(ext::sent(ends_.local_version.set(replica_->local_version())),
                   "could not checkout local version");
  ext::warn_on_err(ext::send_reply(reply, replica_->text()), "checkout request dropped");
}

asio::awaitable<void> BufferWorker::handle_editor_changes(TextChange first) {
  Batch batch{replica_->version()};
  if (fits(first, batch)) {
    apply_whole_change(std::move(first), batch);
  } else {
    co_await apply_in_pieces(std::move(first), batch);
  }
  // While the last patch still waits for the stream, or a backlog of changes waits for
  // this worker, the editor sends faster than the changes can go out one by one: those
  // it has queued go out in one patch (peers merge it as they would the single ones),
  // so messages do not pile up behind the stream or at the peers. Typing that the
  // stream keeps up with still carries one patch per change.
  const bool behind = ends_.outgoing.queued() > 0 || ends_.ops_in.queued() >= kBacklog;
  const std::size_t most = behind ? kMaxChangesPerPatch : 1;
  for (std::size_t taken = 1; taken < most && batch.text < kPatchTextBound; ++taken) {
    auto next = ends_.ops_in.try_recv();
    if (!next.value) break;  // a closed queue is seen by the next turn
    // As in turn(): the acknowledgements sent before this change go first. The changes
    // taken so far go out before that, each in the text it was made in.
    bool flushed = false;
    for (auto ack = ends_.ack_rx.try_recv(); ack.value; ack = ends_.ack_rx.try_recv()) {
      if (!flushed && batch.changed) co_await send_batch(batch);
      flushed = true;
      handle_ack(*ack.value);
    }
    if (fits(*next.value, batch)) {
      apply_whole_change(std::move(*next.value), batch);
    } else {
      co_await apply_in_pieces(std::move(*next.value), batch);
    }
  }
  if (batch.changed) co_await send_batch(batch);
}

asio::awaitable<void> BufferWorker::apply_in_pieces(TextChange change, Batch& batch) {
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) {
    span = log::span(log::Level::Info, "handle_editor_change", {{"change", debug_text(change)}});
  }
  const std::uint64_t start = apply_deletion(change, batch);
  std::string_view rest = change.content;
  if (rest.size() > kPatchTextBound && !sorvane::utf8::is_valid(rest)) {
    log::warn(kTarget, "dropping inserted text that is not valid UTF-8");
    co_return;
  }
  // Each piece is a whole insert of its own, cut between characters, so every patch
  // holds whole operations and each peer applies them in order into the same text.
  std::uint64_t at = start;
  while (!rest.empty()) {
    std::size_t cut = std::min(rest.size(), kPatchTextBound);
    while (cut < rest.size() && sorvane::utf8::is_continuation(rest[cut])) --cut;
    if (batch.changed && batch.text + cut > kPatchTextBound) co_await send_batch(batch);
    const std::string_view piece = rest.substr(0, cut);
    if (!replica_->insert(at, piece)) {
      log::warn(kTarget, "dropping inserted text that is not valid UTF-8");
      co_return;
    }
    batch.changed = true;
    batch.text += cut;
    rest.remove_prefix(cut);
    if (!rest.empty()) at += sorvane::utf8::count_chars(piece);
  }
}

void BufferWorker::apply_whole_change(TextChange change, Batch& batch) {
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) {
    span = log::span(log::Level::Info, "handle_editor_change", {{"change", debug_text(change)}});
  }
  const std::uint64_t start = apply_deletion(change, batch);
  if (change.content.empty()) return;
  if (replica_->insert(start, change.content)) {
    batch.changed = true;
    batch.text += change.content.size();
  } else {
    // Only text that is not UTF-8 is refused here; the deletion (if any) still goes out.
    log::warn(kTarget, "dropping inserted text that is not valid UTF-8");
  }
}

std::uint64_t BufferWorker::apply_deletion(const TextChange& change, Batch& batch) {
  std::uint64_t len = replica_->len();
  std::uint64_t end = change.end_idx;
  if (end > len) {
    log::warn(kTarget, "clipping TextChange end span from {} to {}", end, len);
    end = len;
  }
  std::uint64_t start = std::min<std::uint64_t>(change.start_idx, len);
  // A deletion carries no text in a patch, however long it is.
  if (start < end && replica_->remove(start, end)) batch.changed = true;
  return start;
}

asio::awaitable<void> BufferWorker::send_batch(Batch& batch) {
  std::vector<std::uint8_t> patch = replica_->encode_since(batch.since);
  batch = Batch{replica_->version()};
  proto::Operation op =
      network::operation_message(std::string(patch.begin(), patch.end()));
  // Waits while the stream's queue is full; nothing else is served meanwhile. When the
  // stream is gone the edit stays in the replica (the worker ends once the server side
  // reports the end).
  ext::warn_on_err(ext::sent(co_await ends_.outgoing.send(std::move(op))), "failed to send change!");
  ext::warn_on_err(ext::sent(ends_.latest_version.set(replica_->version())),
                   "failed to update latest version!");
  ext::warn_on_err(ext::sent(ends_.local_version.set(replica_->local_version())),
                   "failed to update local version!");
}

bool BufferWorker::handle_server_change(const proto::BufferEvent& event) {
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) {
    span = log::span(log::Level::Info, "handle_server_change",
                     {{"change", velmar::debug_text(event)}});
  }
  std::shared_ptr<BufferControllerInner> controller = controller_.lock();
  if (!controller) {
    log::debug(kTarget, "clean exit while handling server change");
    return false;
  }
  const std::string& data = event.op().data();
  auto merged = replica_->merge_remote(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (!merged) {
    log::error(kTarget, "could not deserialize operation from server: {}", merged.error().message);
    return true;
  }
  log::debug(kTarget, "updating local version: {}", debug_text(*merged));
  ext::warn_on_err(ext::sent(ends_.latest_version.set(replica_->version())),
                   "failed to update latest version!");

  std::vector<runtime::OneShotSender<std::monostate>> woken = std::move(pollers_);
  pollers_.clear();
  for (auto& wake : woken) {
    ext::warn_on_err(ext::send_reply(wake, std::monostate{}), "could not wake up poller");
  }

  if (std::optional<BufferCallback> cb = ends_.callback.get()) (*cb)(BufferController(controller));
  return true;
}

void BufferWorker::handle_delta_request(
    runtime::OneShotSender<std::optional<BufferUpdate>> reply) {
  log::SpanGuard span = log::span(log::Level::Info, "handle_delta_request");
  std::optional<PendingOp> pending = replica_->first_pending_op();
  if (!pending) {
    log::debug(kTarget, "no enqueued changes");
    ext::warn_on_err(ext::send_reply(reply, std::optional<BufferUpdate>()),
                     "could not update ops channel -- is controller dead?");
    return;
  }
  DeltaOp delta = next_delta_op(*pending);
  BufferUpdate update;
  update.version = to_version_list(replica_->version_union(replica_->local_version(), {delta.t1 - 1}));
  // An operation whose characters a concurrent deletion already removed changes nothing,
  // yet the editor must still move past it: it gets an empty change with a version that
  // covers it.
  update.change = delta.change.value_or(TextChange{0, 0, std::string()});

  delivery_counter_ += 1;
  if (delivery_counter_ >= hash_interval_) {
    delivery_counter_ = 0;
    update.hash = content_hash(replica_->text());
  }

  log::debug(kTarget, "sending update {}", debug_text(update));
  ext::warn_on_err(ext::send_reply(reply, std::optional<BufferUpdate>(std::move(update))),
                   "could not update ops channel -- is controller dead?");
}

}  // namespace buffer

std::string local_agent_name(const Uuid& user_id) {
  // The user's id alone would name two replicas of one user (two editors, or one path
  // attached twice) as one agent: each would number its operations as if it were the
  // only one, a peer would skip the other's as already known, and the replicas would
  // never agree again. Eight random hex digits per replica keep them apart; names still
  // sort by the user's id first.
  return user_id.to_string() + "." + Uuid::new_v4().to_string().substr(0, 8);
}

BufferController spawn_buffer_worker(const Uuid& user_id, std::string path,
                                     BufferOutgoing outgoing, BufferIncoming server,
                                     std::string workspace_id) {
  return buffer::spawn_buffer_worker_on(buffer::make_buffer_replica(local_agent_name(user_id)),
                                        std::move(path), std::move(outgoing), std::move(server),
                                        std::move(workspace_id));
}

namespace buffer {

BufferController spawn_buffer_worker_on(std::unique_ptr<BufferReplica> replica, std::string path,
                                        BufferOutgoing outgoing, BufferIncoming server,
                                        std::string workspace_id) {
  auto [latest_tx, latest_rx] = runtime::watch_channel<Frontier>(Frontier());
  auto [local_tx, local_rx] = runtime::watch_channel<Frontier>(Frontier());
  auto [ops_tx, ops_rx] = runtime::unbounded_channel<TextChange>();
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<Frontier>();
  auto [content_tx, content_rx] = runtime::channel<runtime::OneShotSender<std::string>>(1);
  auto [delta_tx, delta_rx] =
      runtime::channel<runtime::OneShotSender<std::optional<BufferUpdate>>>(1);
  auto [callback_tx, callback_rx] =
      runtime::watch_channel<std::optional<BufferCallback>>(std::nullopt);
  auto [poller_tx, poller_rx] = runtime::unbounded_channel<runtime::OneShotSender<std::monostate>>();

  auto inner = std::make_shared<BufferControllerInner>(BufferControllerInner{
      path, std::move(latest_rx), std::move(local_rx), std::move(ops_tx), std::move(poller_tx),
      std::move(content_tx), std::move(delta_tx), std::move(callback_tx), std::move(ack_tx),
      workspace_id});

  BufferWorker::Channels ends{.latest_version = std::move(latest_tx),
                              .local_version = std::move(local_tx),
                              .ack_rx = std::move(ack_rx),
                              .ops_in = std::move(ops_rx),
                              .poller = std::move(poller_rx),
                              .content_request = std::move(content_rx),
                              .delta_request = std::move(delta_rx),
                              .callback = std::move(callback_rx),
                              .server = std::move(server),
                              .outgoing = std::move(outgoing)};
  auto worker = std::make_shared<BufferWorker>(std::move(replica), std::move(path),
                                               std::move(workspace_id), std::move(ends), inner);
  // The task ends by itself; its handle is not kept.
  runtime::spawn([](std::shared_ptr<BufferWorker> w) -> asio::awaitable<void> {
    co_await w->work();
  }(std::move(worker)));
  return BufferController(std::move(inner));
}

}  // namespace buffer
}  // namespace velmar
