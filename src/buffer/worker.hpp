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

#include <cstddef>
#include <memory>
#include <string>

#include "api/types.hpp"
#include "buffer/controller.hpp"
#include "buffer/replica.hpp"
#include "ext/worker.hpp"
#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"

namespace velmar {

// The request half of the buffer stream: bounded (256), made by whoever opens the stream.
using BufferOutgoing = runtime::Sender<proto::Operation>;
// The response half: patches from other replicas, then the call's end or its failure.
using BufferIncoming = network::ReplyStream<proto::BufferEvent>;

// Starts the worker of one attached buffer and returns its controller at once, with the
// worker's task. `outgoing` is the request half of the buffer stream, `server` its
// response half; the replica's local agent is named after `user_id`, fresh for each
// replica.
ext::Spawned<BufferController> spawn_buffer_worker(const Uuid& user_id, std::string path,
                                                   BufferOutgoing outgoing, BufferIncoming server,
                                                   std::string workspace_id);

namespace buffer {

// The same on a given replica.
ext::Spawned<BufferController> spawn_buffer_worker_on(std::unique_ptr<BufferReplica> replica,
                                                      std::string path, BufferOutgoing outgoing,
                                                      BufferIncoming server, std::string workspace_id);

// The most inserted text one patch carries. A patch travels as one message, and a
// service takes messages of 4 MiB at most (gRPC's default): a larger paste goes out as
// several patches of whole operations, and the batching of queued changes stops short of
// it. The rest of a patch (positions, parents, agent names) is small beside it.
inline constexpr std::size_t kPatchTextBound = std::size_t{1} << 20;

}  // namespace buffer
}  // namespace velmar
