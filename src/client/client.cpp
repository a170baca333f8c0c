/*
 * Logs a user in and builds the one record that copies of the client handle share. The channel is
 * opened first, the login runs over it, and the session client is put on the same channel with an
 * interceptor fed from the token holder. A refresh therefore only has to put a new token in the
 * holder. The rest renders the record as debug text.
 */
#include "client/client.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "network/messages.hpp"

namespace velmar {

namespace {

asio::awaitable<Result<Client, ConnectionError>> connect_impl(Config config) {
  log::SpanGuard span;
  // The settings text is built only when Info is on; the guard is declared outside the test so
  // that the span lasts until the coroutine ends.
  if (log::enabled(log::Level::Info)) span = log::span(log::Level::Info, "connect", {{"config", debug_text(config)}});

  auto channel = co_await network::Channel::open(config.endpoint(), /*own_connection=*/true);
  if (!channel.ok()) co_return Err{ConnectionError(std::move(channel).error())};

  network::AuthClient auth(*channel);
  auto login = co_await auth.login(network::login_request(config.username, config.password));
  if (!login.ok()) co_return Err{ConnectionError(RemoteError(std::move(login).error()))};

  // Missing fields are no error: an empty token and an all-zero user, and the server
  // judges the later calls.
  network::TokenHolder claims(login->token());
  // The interceptor takes its receiver from the holder here, before the holder itself is moved
  // into the shared record.
  network::SessionClient session(*channel, network::SessionInterceptor(claims.channel()));
  auto user = std::make_shared<const User>(network::user_from_proto(login->user()));
  co_return Client(std::make_shared<ClientInner>(std::move(user), std::move(config), std::move(auth),
                                                 std::move(session), std::move(claims)));
}

asio::awaitable<Result<void, RemoteError>> refresh_impl(std::shared_ptr<ClientInner> inner) {
  network::AuthClient auth = inner->auth;
  auto renewed = co_await auth.refresh(inner->claims.get());
  if (!renewed.ok()) co_return Err{RemoteError(std::move(renewed).error())};
  // Reached only after a successful reply, so a failed call leaves the held token untouched.
  inner->claims.set(std::move(renewed).value());
  co_return Result<void, RemoteError>();
}

// Lists the names only, in the map's own order: none gives {}, and a and b give {"a", "b"}.
std::string map_debug(const ConcurrentMap<std::string, Workspace>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& name : map.keys()) {
    out += first ? "" : ", ";
    out += debug_quoted(name);
    first = false;
  }
  return out + "}";
}

}  // namespace

asio::awaitable<Result<Client, ConnectionError>> Client::connect(Config config) {
  return connect_impl(std::move(config));
}

asio::awaitable<Result<void, RemoteError>> Client::refresh() const { return refresh_impl(inner_); }

User Client::current_user() const { return *inner_->user; }

std::string debug_text(const ClientInner& inner) {
  return fmt::format("ClientInner {{ user: {}, config: {}, workspaces: {}, auth: {}, session: {}, claims: {} }}",
                     debug_text(*inner.user), debug_text(inner.config), map_debug(inner.workspaces),
                     inner.auth.debug(), inner.session.debug(), inner.claims.debug());
}

std::string debug_text(const Client& client) { return "Client(" + debug_text(*client.inner()) + ")"; }

}  // namespace velmar
