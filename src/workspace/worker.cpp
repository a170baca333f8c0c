#include "workspace/worker.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "ext/errors.hpp"
#include "ext/report.hpp"
#include "log/log.hpp"
#include "runtime/select.hpp"

namespace velmar {
namespace workspace {
namespace {

constexpr const char* kTarget = "velmar::workspace";

// The editor's Event for a server event, or none when it has no member.
std::optional<Event> event_from_proto(const proto::WorkspaceEvent& event) {
  switch (event.event_case()) {
    case proto::WorkspaceEvent::kJoin: return Event{Event::UserJoin{event.join().user().name()}};
    case proto::WorkspaceEvent::kLeave: return Event{Event::UserLeave{event.leave().user().name()}};
    case proto::WorkspaceEvent::kCreate: return Event{Event::FileTreeUpdated{event.create().path()}};
    case proto::WorkspaceEvent::kRename: return Event{Event::FileTreeUpdated{event.rename().after()}};
    case proto::WorkspaceEvent::kDelete: return Event{Event::FileTreeUpdated{event.delete_().path()}};
    default: return std::nullopt;
  }
}

// The worker's ends of the record's queues and of the server's event stream.
struct Ends {
  WorkspaceIncoming stream;
  runtime::WatchReceiver<std::optional<WorkspaceCallback>> callback;
  runtime::Receiver<WorkspaceWake> poll;
  runtime::UnboundedSender<Event> events;
};

class Worker {
 public:
  Worker(Ends ends, std::string name, std::weak_ptr<WorkspaceInner> record)
      : ends_(std::move(ends)), name_(std::move(name)), record_(std::move(record)) {}

  asio::awaitable<void> work() {
    log::SpanGuard span = log::span(log::Level::Info, "work", {{"ws", debug_quoted(name_)}});
    log::debug(kTarget, "workspace worker starting");
    for (;;) {
      const bool go_on = co_await runtime::select_random(
          runtime::on_item(
              ends_.poll,
              [] {
                log::debug(kTarget, "pollers channel closed: workspace has been dropped");
                return false;
              },
              [this](WorkspaceWake wake) {
                pollers_.push_back(std::move(wake));
                return true;
              }),
          runtime::on_item(
              ends_.stream,
              [this] {
                log::info(kTarget, "leaving workspace {}", name_);
                return false;
              },
              [this](WorkspaceIncoming::Item item) { return take_item(std::move(item)); }));
      if (!go_on) break;
    }
    log::debug(kTarget, "workspace worker stopping");
    // Everything goes now, not when the task's frame does: waiting polls learn that they
    // are unfinished, the stream's call is cancelled, try_recv sees the queue close.
    pollers_.clear();
    { auto gone = std::move(ends_); }
    record_.reset();
  }

 private:
  bool take_item(WorkspaceIncoming::Item item) {
    if (!item.ok()) {
      log::error(kTarget, "workspace '{}' stream closed: {}", name_, velmar::full_debug_text(item.error()));
      return false;
    }
    const proto::WorkspaceEvent& message = item.value();
    std::optional<Event> event = event_from_proto(message);
    if (!event) {
      log::warn(kTarget, "workspace {} received empty event", name_);
      return true;
    }
    std::shared_ptr<WorkspaceInner> ws = record_.lock();
    if (!ws) {
      log::debug(kTarget, "workspace worker clean exit");
      return false;
    }
    if (log::enabled(log::Level::Debug)) {
      log::debug(kTarget, "received workspace event: {}", network::event_debug_text(message));
    }
    apply(*ws, message);
    if (!ends_.events.send(std::move(*event))) {
      log::warn(kTarget, "no active controller to receive workspace event");
    }
    // A poll asked for before this event was handled is one the event completes, though
    // the turn may have taken the event first while the poll's wake was queued too.
    for (auto wake = ends_.poll.try_recv(); wake.value; wake = ends_.poll.try_recv()) {
      pollers_.push_back(std::move(*wake.value));
    }
    ext::wake_pollers(pollers_, "poller dropped before completion");
    // The record is made strong again only if a callback needs it, and the read access
    // to the callback is held while it runs, so a replacement waits for it.
    auto callback = ends_.callback.borrow();
    if (*callback) {
      std::shared_ptr<WorkspaceInner> again = record_.lock();
      if (!again) {
        log::debug(kTarget, "workspace worker clean (late) exit");
        return false;
      }
      (**callback)(Workspace(std::move(again)));
    }
    return true;
  }

  // Takes the record by reference because the caller holds the strong pointer that keeps it alive
  // during the changes.
  static void apply(WorkspaceInner& ws, const proto::WorkspaceEvent& message) {
    switch (message.event_case()) {
      case proto::WorkspaceEvent::kJoin: {
        User user = network::user_from_proto(message.join().user());
        // Copied out first: within one call, reading user.id and moving user could happen in
        // either order.
        Uuid id = user.id;
        ws.users->insert(id, std::move(user));
        break;
      }
      case proto::WorkspaceEvent::kLeave:
        // The id decoded here must equal the one stored on join, or the user stays in the map.
        ws.users->remove(network::uuid_from_identity(message.leave().user().id()));
        break;
      case proto::WorkspaceEvent::kCreate: ws.filetree.insert(message.create().path()); break;
      case proto::WorkspaceEvent::kRename:
        // Removed before inserted, so a reader in between may miss the file but does not see both
        // names, and a rename to the same name still leaves it listed.
        ws.filetree.remove(message.rename().before());
        ws.filetree.insert(message.rename().after());
        break;
      case proto::WorkspaceEvent::kDelete: {
        ws.filetree.remove(message.delete_().path());
        // The removed handle goes here: a buffer worker with no other handle ends.
        auto dropped = ws.buffers.remove(message.delete_().path());
        break;
      }
      default: break;
    }
  }

  Ends ends_;
  std::string name_;
  std::weak_ptr<WorkspaceInner> record_;
  // Wakes waiting for the next event; touched only by the worker's own task, so no lock is needed.
  std::vector<WorkspaceWake> pollers_;
};

}  // namespace

ext::Spawned<std::shared_ptr<WorkspaceInner>> spawn_workspace_worker(WorkspaceIncoming stream, std::string name,
                                                                     std::shared_ptr<const User> user,
                                                                     CursorController cursor,
                                                                     network::Services services,
                                                                     std::shared_ptr<UserMap> users) {
  auto [events_tx, events_rx] = runtime::unbounded_channel<Event>();
  auto [poll_tx, poll_rx] = runtime::unbounded_channel<WorkspaceWake>();
  auto [callback_tx, callback_rx] = runtime::watch_channel<std::optional<WorkspaceCallback>>(std::nullopt);

  auto record = std::make_shared<WorkspaceInner>(name, std::move(user), std::move(cursor), std::move(services),
                                                 std::move(users), std::move(events_rx), std::move(callback_tx),
                                                 std::move(poll_tx));
  Ends ends{.stream = std::move(stream),
            .callback = std::move(callback_rx),
            .poll = std::move(poll_rx),
            .events = std::move(events_tx)};
  runtime::Task<void> task = ext::spawn_worker(std::make_shared<Worker>(std::move(ends), std::move(name), record));
  return {std::move(record), std::move(task)};
}

}  // namespace workspace
}  // namespace velmar
