#include "buffer/worker.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "api/hash.hpp"
#include "ext/report.hpp"
#include "log/log.hpp"
#include "rope/utf8.hpp"
#include "runtime/flush.hpp"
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

// The same version in its one form: ascending, each entry once.
Frontier canonical_version(const Frontier& f) {
  Frontier sorted = f;
  sorted.sort();
  Frontier out;
  for (std::uint64_t t : sorted) {
    if (out.empty() || out.back() != t) out.push_unsorted(t);
  }
  return out;
}

// [1, 5]
std::string debug_text(const Frontier& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(f[i]);
  }
  return out + "]";
}

// What the editor receives for the first operation it has not seen: the Times t0..t1 it
// covers and, unless a concurrent deletion already removed its characters, the edit.
struct DeltaOp {
  std::uint64_t t0 = 0;
  std::uint64_t t1 = 0;
  std::optional<TextChange> change;
};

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

// The user's id text, ".", and eight random hex digits: unique to one replica.
std::string local_agent_name(const Uuid& user_id) {
  // The user's id alone would name two replicas of one user (two editors, or one path
  // attached twice) as one agent: each would number its operations as if it were the
  // only one, a peer would skip the other's as already known, and the replicas would
  // never agree again. Eight random hex digits per replica keep them apart; names still
  // sort by the user's id first.
  return user_id.to_string() + "." + Uuid::new_v4().to_string().substr(0, 8);
}

// The worker's ends of the controller's queues and of the server stream.
struct Ends {
  runtime::WatchSender<Frontier> latest_version;
  runtime::WatchSender<Frontier> local_version;
  runtime::Receiver<Frontier> ack_rx;
  runtime::Receiver<TextChange> ops_in;
  runtime::Receiver<runtime::OneShotSender<std::monostate>> poller;
  runtime::Receiver<runtime::OneShotSender<std::string>> content_request;
  runtime::Receiver<runtime::OneShotSender<std::optional<BufferUpdate>>> delta_request;
  runtime::WatchReceiver<std::optional<BufferCallback>> callback;
  BufferIncoming server;
  BufferOutgoing outgoing;
};

class BufferWorker {
 public:
  BufferWorker(std::unique_ptr<BufferReplica> replica, std::string path, std::string workspace_id,
               Ends ends, std::weak_ptr<BufferControllerInner> controller);

  // Runs until a stop condition holds.
  asio::awaitable<void> work();

 private:
  enum class Turn { Served, ControllerGone, StreamOver };

  asio::awaitable<Turn> turn();
  // An arm for one of the controller's queues, which close only when its record is gone:
  // a closed one logs `closed` and ends the turn with the controller gone.
  template <class Source, class Serve>
  auto queue(Source& source, log::Level level, std::string_view closed, Serve serve) {
    return runtime::on_item(
        source,
        [level, closed] {
          log::event(level, kTarget, closed);
          return Turn::ControllerGone;
        },
        std::move(serve));
  }
  // `controller_gone`: the change queue is closed, so waiting on it sees its end.
  asio::awaitable<void> wind_down(bool controller_gone);
  asio::awaitable<Turn> handle_flush(runtime::FlushRequest request);
  // Applies and sends every change queued now, each after the acknowledgements before it.
  asio::awaitable<void> send_queued_changes();
  void apply_queued_acks();
  void handle_ack(const Frontier& version);
  void handle_content_request(runtime::OneShotSender<std::string> reply);
  // The local operations applied but not yet sent: those made since `since`, with the
  // bytes of text they insert.
  struct Batch {
    Frontier since;
    bool changed = false;
    std::size_t text = 0;
  };
  // Applies `first` and the changes queued behind it, and sends them.
  asio::awaitable<void> handle_editor_changes(TextChange first);
  // Applies the change at once when its text can join the batch without taking it past
  // kPatchTextBound (most changes: no suspension); false, and `change` untouched, when not.
  bool apply_if_it_fits(TextChange& change, Batch& batch);
  // Applies a change that does not fit: sends the batch first whenever its text would
  // pass the bound, and a longer text as several inserts of whole characters.
  asio::awaitable<void> apply_in_pieces(TextChange change, Batch& batch);
  // Clips the change to the text, applies its deletion and returns where its text goes.
  std::uint64_t apply_deletion(const TextChange& change, Batch& batch);
  // Sends the batch's operations as one patch and starts a new batch.
  asio::awaitable<void> send_batch(Batch& batch);
  bool handle_server_change(const proto::BufferEvent& event);  // false: the controller is gone
  void handle_delta_request(runtime::OneShotSender<std::optional<BufferUpdate>> reply);

  std::unique_ptr<BufferReplica> replica_;
  std::string path_;
  std::string workspace_id_;
  Ends ends_;
  std::weak_ptr<BufferControllerInner> controller_;
  runtime::Flushable flushable_;
  runtime::Receiver<runtime::FlushRequest> flush_requests_;
  std::vector<runtime::OneShotSender<std::monostate>> pollers_;
  std::uint32_t delivery_counter_ = 0;
  std::uint32_t hash_interval_ = 10;
  static constexpr std::size_t kMaxChangesPerPatch = 256;
  static constexpr std::size_t kBacklog = 16;
};

BufferWorker::BufferWorker(std::unique_ptr<BufferReplica> replica, std::string path,
                           std::string workspace_id, Ends ends,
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
  co_return co_await runtime::select_biased(
      queue(ends_.ack_rx, log::Level::Error, "ack channel closed",
            [&](Frontier ack) {
              handle_ack(ack);
              return Turn::Served;
            }),
      queue(ends_.poller, log::Level::Error, "poller channel closed",
            [&](runtime::OneShotSender<std::monostate> wake) {
              pollers_.push_back(std::move(wake));
              return Turn::Served;
            }),
      queue(ends_.ops_in, log::Level::Debug, "stopping: editor closed channel",
            [&](TextChange change) -> asio::awaitable<Turn> {
              // The editor calls ack and send from its own thread, and may do so while
              // this turn is between looking at the acknowledgements and taking the
              // change. A change is in the text that includes every update acknowledged
              // before it, so those go first.
              apply_queued_acks();
              co_await handle_editor_changes(std::move(change));
              co_return Turn::Served;
            }),
      // The queue stays open while this worker is enrolled, that is for its whole life.
      runtime::on_item(
          flush_requests_, [] { return Turn::StreamOver; },
          [&](runtime::FlushRequest request) { return handle_flush(std::move(request)); }),
      runtime::on_item(
          ends_.server,
          [&] {
            log::info(kTarget, "disconnected from buffer {}", path_);
            return Turn::StreamOver;
          },
          [&](BufferIncoming::Item item) {
            if (!item.ok()) {
              log::warn(kTarget, "error receiving from server for buffer {}: {}", path_,
                        velmar::full_debug_text(item.error()));
              return Turn::StreamOver;
            }
            return handle_server_change(item.value()) ? Turn::Served : Turn::ControllerGone;
          }),
      queue(ends_.delta_request, log::Level::Error, "no more active controllers: can't send changes",
            [&](runtime::OneShotSender<std::optional<BufferUpdate>> reply) {
              handle_delta_request(std::move(reply));
              return Turn::Served;
            }),
      queue(ends_.content_request, log::Level::Error, "no more active controllers: can't update content",
            [&](runtime::OneShotSender<std::string> reply) {
              handle_content_request(std::move(reply));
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
  auto limit = std::make_shared<asio::steady_timer>(runtime::runtime().timer_context(), kWindDownLimit);
  runtime::spawn([](std::shared_ptr<asio::steady_timer> timer,
                    runtime::OneShotSender<std::monostate> tx) -> asio::awaitable<void> {
    (void)co_await runtime::wait_timer(*timer);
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
  if (!apply_if_it_fits(first, batch)) co_await apply_in_pieces(std::move(first), batch);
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
    if (!apply_if_it_fits(*next.value, batch)) co_await apply_in_pieces(std::move(*next.value), batch);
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

bool BufferWorker::apply_if_it_fits(TextChange& change, Batch& batch) {
  const std::size_t n = change.content.size();
  if (n > kPatchTextBound || (batch.changed && batch.text + n > kPatchTextBound)) return false;
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) {
    span = log::span(log::Level::Info, "handle_editor_change", {{"change", debug_text(change)}});
  }
  const std::uint64_t start = apply_deletion(change, batch);
  if (n == 0) return true;
  if (replica_->insert(start, change.content)) {
    batch.changed = true;
    batch.text += n;
  } else {
    // Only text that is not UTF-8 is refused here; the deletion (if any) still goes out.
    log::warn(kTarget, "dropping inserted text that is not valid UTF-8");
  }
  return true;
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
  // Winding down after the controller went, nobody reads the versions any more: every
  // patch of the wind-down would log two failures that say nothing.
  if (controller_.expired()) co_return;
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
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "updating local version: {}", debug_text(*merged));
  ext::warn_on_err(ext::sent(ends_.latest_version.set(replica_->version())),
                   "failed to update latest version!");

  ext::wake_pollers(pollers_, "could not wake up poller");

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

  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "sending update {}", debug_text(update));
  ext::warn_on_err(ext::send_reply(reply, std::optional<BufferUpdate>(std::move(update))),
                   "could not update ops channel -- is controller dead?");
}

}  // namespace

}  // namespace buffer

ext::Spawned<BufferController> spawn_buffer_worker(const Uuid& user_id, std::string path,
                                                   BufferOutgoing outgoing, BufferIncoming server,
                                                   std::string workspace_id) {
  return buffer::spawn_buffer_worker_on(buffer::make_buffer_replica(buffer::local_agent_name(user_id)),
                                        std::move(path), std::move(outgoing), std::move(server),
                                        std::move(workspace_id));
}

namespace buffer {

ext::Spawned<BufferController> spawn_buffer_worker_on(std::unique_ptr<BufferReplica> replica,
                                                      std::string path, BufferOutgoing outgoing,
                                                      BufferIncoming server, std::string workspace_id) {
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

  Ends ends{.latest_version = std::move(latest_tx),
            .local_version = std::move(local_tx),
            .ack_rx = std::move(ack_rx),
            .ops_in = std::move(ops_rx),
            .poller = std::move(poller_rx),
            .content_request = std::move(content_rx),
            .delta_request = std::move(delta_rx),
            .callback = std::move(callback_rx),
            .server = std::move(server),
            .outgoing = std::move(outgoing)};
  runtime::Task<void> task = ext::spawn_worker(std::make_shared<BufferWorker>(
      std::move(replica), std::move(path), std::move(workspace_id), std::move(ends), inner));
  return {BufferController(std::move(inner)), std::move(task)};
}

}  // namespace buffer
}  // namespace velmar
