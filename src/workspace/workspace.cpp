/*
 * Joins a workspace on the server and carries out the handle's listing, event and debug
 * operations. The asynchronous methods hand the shared record, or a weak pointer to it, to free
 * coroutines, so a running operation never refers back to the handle it was called on. A join
 * works in order of need: tokens, channel, clients, the two streams, the two workers, and last the
 * listings, which fill the record the workspace worker made. Events then pass from that worker
 * into the record's queue, where one call waits for a wake, another takes an event without
 * waiting, and the receive loop alternates the two.
 */
#include "workspace/workspace.hpp"

#include <fmt/format.h>

#include <utility>

#include "cursor/worker.hpp"
#include "log/log.hpp"
#include "network/grpc_bridge.hpp"
#include "workspace/inner.hpp"
#include "workspace/worker.hpp"

namespace velmar {

namespace {

using network::TokenHolder;

// The shared_ptr parameter lives in the coroutine, so the record outlasts the wait for the reply
// even if the last handle goes meanwhile. An error returns before the clear, which leaves the
// known participants as they were. The cursor worker's lookup reads the same map, so a refill
// changes what it finds too.
asio::awaitable<Result<std::vector<User>, RemoteError>> fetch_users_impl(std::shared_ptr<WorkspaceInner> ws) {
  network::WorkspaceClient client = ws->services.workspace;
  auto reply = co_await client.list_users();
  if (!reply.ok()) co_return Err{RemoteError(std::move(reply).error())};
  std::vector<User> out;
  out.reserve(static_cast<std::size_t>(reply->users_size()));
  // No wait between the clear and the last insert: no other task sees a partial list.
  ws->users->clear();
  for (const auto& message : reply->users()) {
    User user = network::user_from_proto(message);
    // Insert before the move: afterwards user no longer holds its contents, and the map would get
    // an emptied entry.
    ws->users->insert(user.id, user);
    out.push_back(std::move(user));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>, RemoteError>> fetch_buffers_impl(
    std::shared_ptr<WorkspaceInner> ws) {
  network::WorkspaceClient client = ws->services.workspace;
  auto reply = co_await client.list_buffers();
  if (!reply.ok()) co_return Err{RemoteError(std::move(reply).error())};
  // Built from the reply beside the tree, not read back from it, so the result keeps the server's
  // order.
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(reply->buffers_size()));
  ws->filetree.clear();
  for (const auto& node : reply->buffers()) {
    ws->filetree.insert(node.path());
    out.push_back(node.path());
  }
  co_return out;
}

asio::awaitable<Result<Workspace, ConnectionError>> connect_impl(std::string name, std::shared_ptr<const User> user,
                                                                 Config config, proto::Token token,
                                                                 network::TokenReceiver session) {
  // Declared outside the if so that the span stays open for the whole join; the debug texts are
  // built only when Info is enabled.
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) {
    span = log::span(log::Level::Info, "connect", {{"config", debug_text(config)}, {"ws", debug_quoted(name)}});
  }
  TokenHolder workspace_token(std::move(token));
  // One interceptor, carrying both the caller's session token source and this workspace's token,
  // is given to all three clients.
  network::WorkspaceInterceptor interceptor(std::move(session), workspace_token.channel());

  auto channel = co_await network::Channel::open(config.endpoint(), /*own_connection=*/true);
  if (!channel.ok()) co_return Err{ConnectionError(std::move(channel).error())};
  network::Services services{network::WorkspaceClient(*channel, interceptor),
                             network::BufferClient(*channel, interceptor),
                             network::CursorClient(*channel, interceptor)};

  // The event stream opens before the lists are fetched, so a change made after the server has
  // built a list can still arrive as an event. Listing first would leave a gap between the two.
  network::WorkspaceClient events_client = services.workspace;
  auto events_stream = co_await events_client.attach();
  if (!events_stream.ok()) co_return Err{ConnectionError(RemoteError(std::move(events_stream).error()))};

  // The receiving end becomes the outgoing side of the cursor stream, and the sending end goes to
  // the cursor worker, so what the worker sends feeds the call.
  auto [cursor_tx, cursor_rx] = runtime::channel<proto::CursorPosition>(128);

  network::CursorClient cursor_client = services.cursor;
  auto cursor_stream = co_await cursor_client.attach(std::move(cursor_rx));
  if (!cursor_stream.ok()) co_return Err{ConnectionError(RemoteError(std::move(cursor_stream).error()))};

  // No worker has started yet, so the failures above can simply return; from here on a failure
  // also has two tasks to wait for. The map starts empty, and the lookup lambda must copy the
  // pointer before it is moved into the record below.
  auto users = std::make_shared<UserMap>();
  auto cursor = spawn_cursor_worker([users](const Uuid& id) { return users->get(id); }, std::move(cursor_tx),
                                    std::move(cursor_stream).value(), name);
  // Only the controller is moved out of cursor; its task stays here for the failure path.
  auto [record, worker] = workspace::spawn_workspace_worker(std::move(events_stream).value(), name, std::move(user),
                                                            std::move(cursor.controller), std::move(services),
                                                            std::move(users));

  // The error is kept, not returned at once, because the workers must be ended first. The buffers
  // are listed only if the users were, so at most one error is set.
  std::optional<RemoteError> failed;
  if (auto listed = co_await fetch_users_impl(record); !listed.ok()) {
    failed.emplace(std::move(listed).error());
  } else if (auto tree = co_await fetch_buffers_impl(record); !tree.ok()) {
    failed.emplace(std::move(tree).error());
  }
  if (!failed) co_return Workspace(std::move(record));

  // The record has no other handle yet: dropping it ends both workers, and the join
  // returns only once their tasks have ended, with their streams dropped, so a failed join
  // leaves nothing open behind it.
  record.reset();
  // Waiting with the record still held might never end, since the workers would have no reason to
  // stop.
  for (const runtime::Task<void>* task : {&worker, &cursor.task}) {
    try {
      co_await task->wait();
    } catch (const runtime::JoinError&) {
      // Nothing to report: a worker that failed has ended all the same, and its end is
      // all this waits for; the connect fails with the listing's error either way.
    }
  }
  co_return Err{ConnectionError(std::move(*failed))};
}

// The value is checked before the closed flag, so events left behind by an ended worker are still
// handed out. With two queued, the calls give the first, the second, then Stopped.
asio::awaitable<Result<std::optional<Event>, ControllerError>> try_recv_impl(std::shared_ptr<WorkspaceInner> ws) {
  auto events = co_await ws->events.lock();
  auto next = events->try_recv();
  if (next.value) co_return std::optional<Event>(std::move(*next.value));
  if (next.closed) co_return Err{ControllerError::Stopped};
  co_return std::optional<Event>();
}

// The poller is queued at the call, so the operation it hands back holds only its own
// wake: a poll, waiting or not yet started, never keeps the workspace alive.
asio::awaitable<Result<void, ControllerError>> poll_impl(const WorkspaceInner& ws) {
  // A plain return, so this is no coroutine: the body runs during the call and the reference is
  // needed only then. With co_return the body would start at the await, which in recv_impl comes
  // after ws.reset(), when the record may be gone.
  return request_from_worker(ws.poll_tx);
}

// recv_loop over a handle that only a turn holds: a waiting recv, like a waiting poll,
// must not keep the workspace alive.
asio::awaitable<Result<Event, ControllerError>> recv_impl(std::weak_ptr<WorkspaceInner> weak) {
  for (;;) {
    std::shared_ptr<WorkspaceInner> ws = weak.lock();
    if (!ws) co_return Err{ControllerError::Stopped};
    auto polled = poll_impl(*ws);
    ws.reset();
    auto done = co_await std::move(polled);
    if (!done) co_return Err{done.error()};
    // The record may have gone during the wait, so the weak pointer is locked afresh; the strong
    // one then moves into the call and nothing here keeps it.
    ws = weak.lock();
    if (!ws) co_return Err{ControllerError::Stopped};
    auto got = co_await try_recv_impl(std::move(ws));
    if (!got) co_return Err{got.error()};
    // A wake doesn't promise an event. If two receivers wake for one event, the first takes it and
    // the second finds none and polls again.
    if (got.value()) co_return std::move(*got.value());
  }
}

// {"a", "b"}: the entries' keys only; the values have debug texts of their own elsewhere.
template <class K, class Show>
std::string keys_debug(const std::vector<K>& keys, Show&& show) {
  std::string out = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The separator goes before each entry but the first, so an empty list gives "{}".
    if (i) out += ", ";
    out += show(keys[i]);
  }
  return out + "}";
}

}  // namespace

asio::awaitable<Result<Workspace, ConnectionError>> Workspace::connect(std::string name,
                                                                      std::shared_ptr<const User> user,
                                                                      Config config, proto::Token token,
                                                                      network::TokenReceiver session) {
  return connect_impl(std::move(name), std::move(user), std::move(config), std::move(token), std::move(session));
}

asio::awaitable<Result<std::vector<User>, RemoteError>> Workspace::fetch_users() const {
  return fetch_users_impl(inner_);
}

asio::awaitable<Result<std::vector<std::string>, RemoteError>> Workspace::fetch_buffers() const {
  return fetch_buffers_impl(inner_);
}

asio::awaitable<Result<std::optional<Event>, ControllerError>> Workspace::try_recv() const {
  return try_recv_impl(inner_);
}

asio::awaitable<Result<void, ControllerError>> Workspace::poll() const { return poll_impl(*inner_); }

// The pointer becomes weak as the argument is made, so even an operation that has not started
// holds no strong reference.
asio::awaitable<Result<Event, ControllerError>> Workspace::recv() const { return recv_impl(inner_); }

void Workspace::callback(WorkspaceCallback cb) const { (void)inner_->callback.set(std::move(cb)); }

void Workspace::clear_callback() const { (void)inner_->callback.set(std::nullopt); }

std::vector<User> Workspace::user_list() const { return inner_->users->values(); }

std::string Workspace::id() const { return inner_->name; }

CursorController Workspace::cursor() const { return inner_->cursor; }

std::string debug_text(const WorkspaceInner& ws) {
  auto quoted = [](const std::string& s) { return debug_quoted(s); };
  auto user_ids = [](const Uuid& id) { return id.to_string(); };
  // Arguments match the placeholders by position, so swapping two would print values under the
  // wrong names. current_user is dereferenced and must not be null.
  return fmt::format(
      "WorkspaceInner {{ name: {}, current_user: {}, cursor: {}, buffers: {}, services: {}, filetree: {}, "
      "users: {}, events: {}, callback: {}, poll_tx: {} }}",
      debug_quoted(ws.name), debug_text(*ws.current_user), debug_text(ws.cursor),
      keys_debug(ws.buffers.keys(), quoted), ws.services.debug(), keys_debug(ws.filetree.snapshot(), quoted),
      keys_debug(ws.users->keys(), user_ids), ws.events.debug(), ws.callback.debug(), ws.poll_tx.debug());
}

std::string debug_text(const Workspace& workspace) { return "Workspace(" + debug_text(*workspace.inner()) + ")"; }

}  // namespace velmar
