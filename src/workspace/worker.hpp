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
#include <string>

#include "api/types.hpp"
#include "cursor/controller.hpp"
#include "ext/worker.hpp"
#include "network/grpc_bridge.hpp"
#include "network/services.hpp"
#include "workspace/inner.hpp"

namespace velmar {

using WorkspaceIncoming = network::ReplyStream<proto::WorkspaceEvent>;

namespace workspace {

// Makes the record of a joined workspace, with the queues between it and its worker, and
// starts the worker on the event stream. The worker holds the record weakly; the returned
// task ends with the worker, and nothing needs to keep it.
ext::Spawned<std::shared_ptr<WorkspaceInner>> spawn_workspace_worker(WorkspaceIncoming stream, std::string name,
                                                                     std::shared_ptr<const User> user,
                                                                     CursorController cursor,
                                                                     network::Services services,
                                                                     std::shared_ptr<UserMap> users);

}  // namespace workspace
}  // namespace velmar
