// The shared record of a joined workspace. Its containers are shared between the host's
// thread and the runtime's, so each tolerates concurrent readers and writers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/types.hpp"
#include "buffer/controller.hpp"
#include "cursor/controller.hpp"
#include "ext/concurrent_map.hpp"
#include "network/services.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"
#include "workspace/workspace.hpp"

namespace velmar {

using WorkspaceWake = runtime::OneShotSender<std::monostate>;
// The workspace's participants by id: listed at the join, kept current by the workspace
// worker, read by the cursor worker to name a cursor's user.
using UserMap = ConcurrentMap<Uuid, User>;

// Workspace handles and running operations own this record together; the workspace worker has only
// a weak_ptr to it, so it does not keep a workspace alive.
struct WorkspaceInner {
  std::string name;
  std::shared_ptr<const User> current_user;
  CursorController cursor;
  // Keyed by path. An entry is itself a handle, so it counts when detach_buffer() asks whether it
  // held the last one.
  ConcurrentMap<std::string, BufferController> buffers;
  network::Services services;
  // Known paths, attached or not.
  ConcurrentSet<std::string> filetree;
  std::shared_ptr<UserMap> users;
  // Takes the events the worker queues; the mutex admits one reader at a time.
  runtime::AsyncMutex<runtime::Receiver<Event>> events;
  runtime::WatchSender<std::optional<WorkspaceCallback>> callback;
  // Goes away with the record; the worker stops when it finds this channel closed.
  runtime::UnboundedSender<WorkspaceWake> poll_tx;

  // buffers and filetree are not parameters: both start empty.
  WorkspaceInner(std::string n, std::shared_ptr<const User> u, CursorController c, network::Services s,
                 std::shared_ptr<UserMap> users_map, runtime::Receiver<Event> events_rx,
                 runtime::WatchSender<std::optional<WorkspaceCallback>> cb, runtime::UnboundedSender<WorkspaceWake> p)
      : name(std::move(n)),
        current_user(std::move(u)),
        cursor(std::move(c)),
        services(std::move(s)),
        users(std::move(users_map)),
        events(std::move(events_rx)),
        callback(std::move(cb)),
        poll_tx(std::move(p)) {}
};

std::string debug_text(const WorkspaceInner& inner);

}  // namespace velmar
