#include "buffer/worker.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "api/hash.hpp"
#include "ext/helpers.hpp"
#include "log/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velmar {
namespace buffer {
namespace {

constexpr std::string_view kTarget = "velmar::buffer::worker";
constexpr std::string_view kSendError = "SendError { .. }";

std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Version to_version_list(const Frontier& f) {
  Version v;
  v.reserve(f.size());
  for (std::uint64_t t : f) v.push_back(static_cast<std::int64_t>(t));
  return v;
}

void warn_if(bool failed, std::string_view context, std::string_view error_debug) {
  if (failed) ext::warn_failure(context, error_debug);
}

}  // namespace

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
    std::uint64_t chars = count_chars(text);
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
      callback_(std::move(ends.callback)),
      path_(std::move(path)),
      workspace_id_(std::move(workspace_id)),
      latest_version_(std::move(ends.latest_version)),
      local_version_(std::move(ends.local_version)),
      ack_rx_(std::move(ends.ack_rx)),
      ops_in_(std::move(ends.ops_in)),
      poller_(std::move(ends.poller)),
      content_request_(std::move(ends.content_request)),
      delta_request_(std::move(ends.delta_request)),
      controller_(std::move(controller)),
      server_(std::move(ends.server)),
      outgoing_(std::move(ends.outgoing)) {}

asio::awaitable<void> BufferWorker::work() {
  log::SpanGuard span = log::span(log::Level::Info, "work",
                                  {{"ws", debug_quoted(workspace_id_)}, {"path", debug_quoted(path_)}});
  log::debug(kTarget, "buffer worker started");
  try {
    while (co_await turn()) {
    }
  } catch (const std::exception& e) {
    // The replica refused to go on (a broken engine invariant). The editor keeps running;
    // this buffer has to be attached again.
    log::error(kTarget, "buffer replica failed: {}", e.what());
  }
  log::debug(kTarget, "buffer worker stopped");
  // The caller drops the worker right after: every queue end, pending poller and reply
  // sender goes with it.
}

asio::awaitable<bool> BufferWorker::turn() {
  if (controller_.expired()) {
    log::debug(kTarget, "buffer worker clean exit");
    co_return false;
  }
  auto ready = co_await runtime::select_biased(ack_rx_, poller_, ops_in_, server_, delta_request_,
                                               content_request_);
  switch (ready.index()) {
    case 0: {
      auto& ack = std::get<0>(ready);
      if (!ack) {
        log::error(kTarget, "ack channel closed");
        co_return false;
      }
      handle_ack(*ack);
      co_return true;
    }
    case 1: {
      auto& wake = std::get<1>(ready);
      if (!wake) {
        log::error(kTarget, "poller channel closed");
        co_return false;
      }
      pollers_.push_back(std::move(*wake));
      co_return true;
    }
    case 2: {
      auto& change = std::get<2>(ready);
      if (!change) {
        log::debug(kTarget, "stopping: editor closed channel");
        co_return false;
      }
      // The editor calls ack and send from its own thread, and may do so while this turn
      // is between looking at the acknowledgements and taking the change. A change is in
      // the text that includes every update acknowledged before it, so those go first.
      for (auto ack = ack_rx_.try_recv(); ack.value; ack = ack_rx_.try_recv()) handle_ack(*ack.value);
      co_await handle_editor_changes(std::move(*change));
      co_return true;
    }
    case 3: {
      auto& item = std::get<3>(ready);
      if (!item) {
        log::info(kTarget, "disconnected from buffer {}", path_);
        co_return false;
      }
      if (!item->ok()) {
        log::warn(kTarget, "error receiving from server for buffer {}: {}", path_,
                  velmar::debug_text(item->error()));
        co_return false;
      }
      co_return handle_server_change(item->value());
    }
    case 4: {
      auto& reply = std::get<4>(ready);
      if (!reply) {
        log::error(kTarget, "no more active controllers: can't send changes");
        co_return false;
      }
      handle_delta_request(std::move(*reply));
      co_return true;
    }
    default: {
      auto& reply = std::get<5>(ready);
      if (!reply) {
        log::error(kTarget, "no more active controllers: can't update content");
        co_return false;
      }
      handle_content_request(std::move(*reply));
      co_return true;
    }
  }
}

void BufferWorker::handle_ack(const Frontier& version) {
  log::debug(kTarget, "client acked change");
  // Versions come from the editor: one this log cannot name would corrupt the branch.
  if (!replica_->is_valid_version(version)) {
    log::warn(kTarget, "ignoring acknowledged version {}: not a version of this buffer",
              debug_text(version));
    return;
  }
  if (!replica_->checkout(version)) {
    log::error(kTarget, "could not bring the buffer to acknowledged version {}",
               debug_text(version));
  }
  warn_if(!local_version_.set(replica_->local_version()), "could not ack local version", kSendError);
}

void BufferWorker::handle_content_request(runtime::OneShotSender<std::string> reply) {
  if (!replica_->checkout(replica_->version())) {
    log::error(kTarget, "could not bring the buffer to its newest version");
  }
  warn_if(!local_version_.set(replica_->local_version()), "could not checkout local version",
          kSendError);
  std::string text = replica_->text();
  if (reply.is_closed()) {
    ext::warn_failure("checkout request dropped", debug_quoted(text));
    return;
  }
  warn_if(!reply.send(std::move(text)), "checkout request dropped", "\"..\"");
}

asio::awaitable<void> BufferWorker::handle_editor_changes(TextChange first) {
  Frontier since = replica_->version();
  bool changed = apply_editor_change(std::move(first));
  // While the last patch still waits for the stream, or a backlog of changes waits for
  // this worker, the editor sends faster than the changes can go out one by one: those
  // it has queued go out in one patch (peers merge it as they would the single ones),
  // so messages do not pile up behind the stream or at the peers. Typing that the
  // stream keeps up with still carries one patch per change.
  const bool behind = outgoing_.queued() > 0 || ops_in_.queued() >= kBacklog;
  const std::size_t most = behind ? kMaxChangesPerPatch : 1;
  for (std::size_t taken = 1; taken < most; ++taken) {
    auto next = ops_in_.try_recv();
    if (!next.value) break;  // a closed queue is seen by the next turn
    // As in turn(): the acknowledgements sent before this change go first. The changes
    // taken so far go out before that, each in the text it was made in.
    bool flushed = false;
    for (auto ack = ack_rx_.try_recv(); ack.value; ack = ack_rx_.try_recv()) {
      if (!flushed && changed) {
        co_await send_local_patch(since);
        changed = false;
      }
      flushed = true;
      handle_ack(*ack.value);
    }
    if (flushed) since = replica_->version();
    if (apply_editor_change(std::move(*next.value))) changed = true;
  }
  if (changed) co_await send_local_patch(since);
}

bool BufferWorker::apply_editor_change(TextChange change) {
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) {
    span = log::span(log::Level::Info, "handle_editor_change", {{"change", debug_text(change)}});
  }
  std::uint64_t len = replica_->len();
  std::uint64_t end = change.end_idx;
  if (end > len) {
    log::warn(kTarget, "clipping TextChange end span from {} to {}", end, len);
    end = len;
  }
  std::uint64_t start = std::min<std::uint64_t>(change.start_idx, len);
  bool changed = false;
  if (start < end) changed = replica_->remove(start, end);
  if (!change.content.empty()) {
    if (replica_->insert(start, change.content)) {
      changed = true;
    } else {
      // Only text that is not UTF-8 is refused here; the deletion (if any) still goes out.
      log::warn(kTarget, "dropping inserted text that is not valid UTF-8");
    }
  }
  return changed;
}

asio::awaitable<void> BufferWorker::send_local_patch(const Frontier& since) {
  std::vector<std::uint8_t> patch = replica_->encode_since(since);
  proto::Operation op =
      network::operation_message(std::string(patch.begin(), patch.end()));
  // Waits while the stream's queue is full; nothing else is served meanwhile. When the
  // stream is gone the edit stays in the replica (the worker ends once the server side
  // reports the end).
  warn_if(!co_await outgoing_.send(std::move(op)), "failed to send change!", kSendError);
  warn_if(!latest_version_.set(replica_->version()), "failed to update latest version!",
          kSendError);
  warn_if(!local_version_.set(replica_->local_version()), "failed to update local version!",
          kSendError);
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
  if (auto* refused = std::get_if<MergeError>(&merged)) {
    log::error(kTarget, "could not deserialize operation from server: {}", refused->message);
    return true;
  }
  log::debug(kTarget, "updating local version: {}", debug_text(std::get<Frontier>(merged)));
  warn_if(!latest_version_.set(replica_->version()), "failed to update latest version!",
          kSendError);

  std::vector<runtime::OneShotSender<std::monostate>> woken = std::move(pollers_);
  pollers_.clear();
  for (auto& wake : woken) warn_if(!wake.send(std::monostate{}), "could not wake up poller", "()");

  if (std::optional<BufferCallback> cb = callback_.get()) (*cb)(BufferController(controller));
  return true;
}

void BufferWorker::handle_delta_request(
    runtime::OneShotSender<std::optional<BufferUpdate>> reply) {
  log::SpanGuard span = log::span(log::Level::Info, "handle_delta_request");
  std::optional<PendingOp> pending = replica_->first_pending_op();
  if (!pending) {
    log::debug(kTarget, "no enqueued changes");
    warn_if(!reply.send(std::nullopt), "could not update ops channel -- is controller dead?",
            "None");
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
  if (reply.is_closed()) {
    ext::warn_failure("could not update ops channel -- is controller dead?",
                      "Some(" + debug_text(update) + ")");
    return;
  }
  warn_if(!reply.send(std::move(update)), "could not update ops channel -- is controller dead?",
          "Some(..)");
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

  BufferWorker::Channels ends{std::move(latest_tx), std::move(local_tx), std::move(ack_rx),
                              std::move(ops_rx),    std::move(poller_rx), std::move(content_rx),
                              std::move(delta_rx),  std::move(callback_rx), std::move(server),
                              std::move(outgoing)};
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
