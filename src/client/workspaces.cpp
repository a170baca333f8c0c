// The workspace management of a Client: joining, leaving and the session calls.
#include <utility>

#include "client/client.hpp"
#include "log/log.hpp"
#include "network/messages.hpp"
#include "workspace/inner.hpp"

namespace velmar {

namespace {

// Gets an access token for the workspace from the session service, joins with it, and only then
// records the handle. Both steps must succeed before the map changes, so a failed second attach of
// a name leaves the earlier entry in place. No lock is held across the two waits.
asio::awaitable<Result<Workspace, ConnectionError>> attach_impl(std::shared_ptr<ClientInner> client,
                                                                std::string name) {
  // Starts out empty and is filled only when Info is on, so the quoted name is not built for
  // nothing. Declared out here, it lasts for the whole join.
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) span = log::span(log::Level::Info, "attach_workspace", {{"ws", debug_quoted(name)}});
  // Held in an optional so that this copy can be dropped before the join begins, instead of living
  // until the coroutine ends.
  std::optional<network::SessionClient> session(client->session);
  auto token = co_await session->access_workspace(network::workspace_request(name));
  // A refused token request becomes the remote kind of ConnectionError, while a failed join passes
  // on its own error unchanged.
  if (!token.ok()) co_return Err{ConnectionError(RemoteError(std::move(token).error()))};
  session.reset();
  // `name` is copied here because the insert below still needs it.
  auto joined = co_await Workspace::connect(name, client->user, client->config, std::move(token).value(),
                                            client->claims.channel());
  if (!joined.ok()) co_return Err{std::move(joined).error()};
  // An earlier workspace of the name is dropped here, after the insert.
  auto replaced = client->workspaces.insert(std::move(name), *joined);
  // The map keeps one handle and the caller gets another.
  co_return std::move(joined).value();
}

// Awaits a call whose reply has no content and keeps only success or the error. The callers' local
// `session` outlives the call, as they stay suspended until this finishes.
asio::awaitable<Result<void, RemoteError>> empty_reply(asio::awaitable<network::CallResult<proto::Empty>> call) {
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return Err{RemoteError(std::move(reply).error())};
  co_return Result<void, RemoteError>();
}

asio::awaitable<Result<void, RemoteError>> create_impl(std::shared_ptr<ClientInner> client, std::string name) {
  network::SessionClient session = client->session;
  co_return co_await empty_reply(session.create_workspace(network::workspace_request(std::move(name))));
}

// Asks the server only: an attached workspace of that name stays in the map until leave_workspace.
asio::awaitable<Result<void, RemoteError>> delete_impl(std::shared_ptr<ClientInner> client, std::string name) {
  network::SessionClient session = client->session;
  co_return co_await empty_reply(session.delete_workspace(network::workspace_request(std::move(name))));
}

asio::awaitable<Result<void, RemoteError>> invite_impl(std::shared_ptr<ClientInner> client, std::string workspace,
                                                       std::string user) {
  network::SessionClient session = client->session;
  co_return co_await empty_reply(
      session.invite_to_workspace(network::invite_request(std::move(workspace), std::move(user))));
}

asio::awaitable<Result<std::vector<std::string>, RemoteError>> list_impl(std::shared_ptr<ClientInner> client,
                                                                         bool owned) {
  network::SessionClient session = client->session;
  auto reply = co_await session.list_workspaces();
  if (!reply.ok()) co_return Err{RemoteError(std::move(reply).error())};
  // Refers into `reply`, so the names are copied out before it goes.
  const auto& names = owned ? reply->owned() : reply->invited();
  co_return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

// Not a coroutine itself: a frame of its own would keep only `this`. The free function's frame
// owns a copy of `inner_` instead.
asio::awaitable<Result<Workspace, ConnectionError>> Client::attach_workspace(std::string name) const {
  return attach_impl(inner_, std::move(name));
}

asio::awaitable<Result<void, RemoteError>> Client::create_workspace(std::string name) const {
  return create_impl(inner_, std::move(name));
}

asio::awaitable<Result<void, RemoteError>> Client::delete_workspace(std::string name) const {
  return delete_impl(inner_, std::move(name));
}

asio::awaitable<Result<void, RemoteError>> Client::invite_to_workspace(std::string workspace, std::string user) const {
  return invite_impl(inner_, std::move(workspace), std::move(user));
}

asio::awaitable<Result<std::vector<std::string>, RemoteError>> Client::list_workspaces(bool owned) const {
  return list_impl(inner_, owned);
}

bool Client::leave_workspace(const std::string& name) const {
  std::optional<Workspace> removed = inner_->workspaces.remove(name);
  // The count is read while `removed` still holds its own reference, so 1 means nobody else. If
  // the caller kept the handle from attach_workspace, it is at least 2 and the answer is false.
  if (!removed) return true;
  // Only this copy left: dropping it frees the workspace and stops its workers.
  return removed->inner().use_count() == 1;
}

std::optional<Workspace> Client::get_workspace(const std::string& name) const {
  return inner_->workspaces.get(name);
}

std::vector<std::string> Client::active_workspaces() const { return inner_->workspaces.keys(); }

}  // namespace velmar
