// The buffer worker: one task per attached buffer that owns the buffer's replica and is
// the only code touching it. It applies the editor's changes as local operations and
// sends them to the server as patches, merges the server's patches, and hands the editor
// the merged changes one at a time until the editor acknowledges them. No patch carries
// more than about 1 MiB of text, so that every one fits the message limit of a service.
//
// Each turn serves one source, checked in this fixed order: acknowledgements, poll
// requests, editor changes, flush requests, the server stream, update requests, content
// requests. So an
// acknowledgement the editor sent before asking for the next update is always applied
// first. The worker stops when the server stream fails or ends, and when its controller
// is gone (found at a turn, or told by a controller queue closing). Every change the
// editor sent before letting go was accepted, so the worker then applies and sends the
// changes still queued, half-closes its request stream and waits, a few seconds at most,
// for the server to end the call, so that the queued operations are written rather than
// cancelled with the call.
//
// Each worker is enrolled for flushes (runtime/flush.hpp): before the runtime stops
// being driven, a flush to Sent has it apply and send every queued change, and answers
// once its stream's writer has handed all of it to grpc, while the worker goes on; a
// flush to Ended (the host closing, the process exiting) has it wind down as above, with
// the controller still there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "api/types.hpp"
#include "buffer/controller.hpp"
#include "buffer/replica.hpp"
#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"
#include "runtime/flush.hpp"

namespace velmar {

// The request half of the buffer stream: bounded (256), made by whoever opens the stream.
using BufferOutgoing = runtime::Sender<proto::Operation>;
// The response half: patches from other replicas, then the call's end or its failure.
using BufferIncoming = network::ReplyStream<proto::BufferEvent>;

// Starts the worker of one attached buffer and returns its controller at once. `outgoing`
// is the request half of the buffer stream, `server` its response half; the local agent
// of the replica is named by local_agent_name(user_id), fresh for each replica.
// The user's id text, ".", and eight random hex digits: unique to one replica.
std::string local_agent_name(const Uuid& user_id);

BufferController spawn_buffer_worker(const Uuid& user_id, std::string path,
                                     BufferOutgoing outgoing, BufferIncoming server,
                                     std::string workspace_id);

namespace buffer {

// The same on a given replica.
BufferController spawn_buffer_worker_on(std::unique_ptr<BufferReplica> replica,
                                        std::string path, BufferOutgoing outgoing,
                                        BufferIncoming server, std::string workspace_id);

// [1, 5]
std::string debug_text(const Frontier& f);

// The same version in its one form: ascending, each entry once.
Frontier canonical_version(const Frontier& f);

// What the editor receives for the first operation it has not seen: the Times t0..t1 it
// covers and, unless a concurrent deletion already removed its characters, the edit.
struct DeltaOp {
  std::uint64_t t0 = 0;
  std::uint64_t t1 = 0;
  std::optional<TextChange> change;
};
DeltaOp next_delta_op(const PendingOp& op);

class BufferWorker {
 public:
  // The most inserted text one patch carries. A patch travels as one message, and a
  // service takes messages of 4 MiB at most (gRPC's default): a larger paste goes out
  // as several patches of whole operations, and the batching of queued changes stops
  // short of it. The rest of a patch (positions, parents, agent names) is small beside it.
  static constexpr std::size_t kPatchTextBound = std::size_t{1} << 20;

  // The worker's ends of the controller's queues and of the server stream.
  struct Channels {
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

  BufferWorker(std::unique_ptr<BufferReplica> replica, std::string path, std::string workspace_id,
               Channels ends, std::weak_ptr<BufferControllerInner> controller);

  // Runs until a stop condition holds.
  asio::awaitable<void> work();

 private:
  enum class Turn { Served, ControllerGone, StreamOver };

  asio::awaitable<Turn> turn();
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
  // Whether the change's text can join the batch without taking it past kPatchTextBound
  // (most changes: they are applied without suspending).
  static bool fits(const TextChange& change, const Batch& batch) {
    const std::size_t n = change.content.size();
    return n <= kPatchTextBound && (!batch.changed || batch.text + n <= kPatchTextBound);
  }
  void apply_whole_change(TextChange change, Batch& batch);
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
  Channels ends_;
  std::weak_ptr<BufferControllerInner> controller_;
  runtime::Flushable flushable_;
  runtime::Receiver<runtime::FlushRequest> flush_requests_;
  std::vector<runtime::OneShotSender<std::monostate>> pollers_;
  std::uint32_t delivery_counter_ = 0;
  std::uint32_t hash_interval_ = 10;
  static constexpr std::size_t kMaxChangesPerPatch = 256;
  static constexpr std::size_t kBacklog = 16;
};

}  // namespace buffer
}  // namespace velmar
