// The workspace worker: one task per joined workspace that reads the server's event
// stream, keeps the participants, the file tree and the buffer map current, queues an
// Event for the editor, wakes the waiting pollers and runs the registered callback.
//
// Each turn takes either the next poller or the next stream item; when both are ready,
// neither is favoured. It holds the workspace only weakly, making it strong while it
// handles one event, and stops when the pollers queue closes (every handle is gone),
// when the stream fails or ends, or when it finds the record gone. On every stop it drops
// all it holds: waiting polls end Unfinished, the stream's call is cancelled, and the
// events queue closes, so try_recv reports Stopped once it is drained.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "network/grpc_bridge.hpp"
#include "runtime/task.hpp"
#include "workspace/inner.hpp"

namespace velmar {

using WorkspaceIncoming = network::ReplyStream<proto::WorkspaceEvent>;

// The editor's Event for a server event, or none when it has no member.
std::optional<Event> event_from_proto(const proto::WorkspaceEvent& event);

namespace workspace {

struct WorkerEnds {
  WorkspaceIncoming stream;
  runtime::WatchReceiver<std::optional<WorkspaceCallback>> callback;
  runtime::Receiver<WorkspaceWake> poll;
  runtime::UnboundedSender<Event> events;
};

// Starts the worker on the runtime. The returned task ends with the worker; nothing needs
// to keep it.
runtime::Task<void> spawn_workspace_worker(WorkerEnds ends, std::string name, std::weak_ptr<WorkspaceInner> record);

}  // namespace workspace
}  // namespace velmar
