// The cursor worker: one task per joined workspace between the cursor stream and the
// cursor controller. It forwards the editor's selections to the server, keeps the other
// users' cursors until the editor takes them (without a bound), wakes pollers and runs
// the registered callback when one arrives, and names each cursor's user through the
// workspace's participants at the moment the cursor is taken.
//
// Each turn serves one source, checked in this fixed order: poll requests, the editor's
// selections, the server stream, cursor requests; so a request made right after a poll
// that an arriving cursor woke sees that cursor. The end of the server stream does not
// stop the worker: it goes on answering from the cursors it holds. It stops when its
// controller is gone, which the three controller queues all closing also tell, and then
// drops the server stream, which cancels the call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/types.hpp"
#include "cursor/controller.hpp"
#include "ext/worker.hpp"
#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"

namespace velmar {

// The request half of the cursor stream: bounded (128), made by whoever opens the stream.
using CursorOutgoing = runtime::Sender<proto::CursorPosition>;
// The response half: the other users' cursors, then the call's end or its failure.
using CursorIncoming = network::ReplyStream<proto::CursorEvent>;
// The participant of an id, as the workspace knows it now; none for a stranger. The worker
// holds it (and what it holds) until the worker's task ends.
using FindUser = std::function<std::optional<User>(const Uuid&)>;

// Starts the cursor worker of one workspace and returns its controller at once, with the
// worker's task, for a caller that must know when the worker has let go of its stream
// and of the participants.
ext::Spawned<CursorController> spawn_cursor_worker(FindUser find_user, CursorOutgoing outgoing,
                                                   CursorIncoming server, std::string workspace_id);

}  // namespace velmar
