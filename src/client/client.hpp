// Client: one logged-in session with the collaboration server.
//
// A Client is a cheap handle on one shared ClientInner; copies share everything and the
// record lives until the last copy goes. It exists only after a successful login: there
// is no unconnected or logged-out state. It owns one channel (shared by the auth and
// session services) and the map of the workspaces joined through it; every workspace
// opens a channel of its own and keeps its own receiver of the session token, so a
// refresh reaches its later calls too.
//
// Every asynchronous operation works on its own copy of the handle: the handle it was
// called on may go away while the operation runs. No debug text shows the password or a
// token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "api/config.hpp"
#include "api/result.hpp"
#include "api/types.hpp"
#include "ext/concurrent_map.hpp"
#include "ext/errors.hpp"
#include "network/metadata.hpp"
#include "network/services.hpp"
#include "workspace/workspace.hpp"

namespace velmar {

struct ClientInner {
  std::shared_ptr<const User> user;  // as the login reply named it; never changes
  Config config;                     // password included: every join needs it
  ConcurrentMap<std::string, Workspace> workspaces;
  network::AuthClient auth;
  network::SessionClient session;
  network::TokenHolder claims;  // the session token; changed only by refresh()

  ClientInner(std::shared_ptr<const User> u, Config c, network::AuthClient a, network::SessionClient s,
              network::TokenHolder t)
      : user(std::move(u)), config(std::move(c)), auth(std::move(a)), session(std::move(s)), claims(std::move(t)) {}
};

class Client {
 public:
  explicit Client(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

  // Opens the client's connection to config.endpoint() (made now, not on first use) and
  // logs in. A bad address or a connection that cannot be made is a transport error; a
  // login the server refuses (or any status of it) a remote one. Runs in the span
  // "connect" with the settings (password masked).
  static asio::awaitable<Result<Client, ConnectionError>> connect(Config config);

  // Swaps the session token for a new one. A refused refresh keeps the old token.
  asio::awaitable<Result<void, RemoteError>> refresh() const;

  // The logged-in user. No server call.
  User current_user() const;

  // Workspace management: see client/workspaces.cpp.
  asio::awaitable<Result<Workspace, ConnectionError>> attach_workspace(std::string name) const;
  asio::awaitable<Result<void, RemoteError>> create_workspace(std::string name) const;
  asio::awaitable<Result<void, RemoteError>> delete_workspace(std::string name) const;
  // Asks the server to let `user` (a user name) into `workspace` (a workspace name).
  asio::awaitable<Result<void, RemoteError>> invite_to_workspace(std::string workspace, std::string user) const;
  // The owned list (true) or the invited list (false), in the server's order.
  asio::awaitable<Result<std::vector<std::string>, RemoteError>> list_workspaces(bool owned) const;

  // Drops the entry of `name`. True: nothing of it was attached, or the entry was its last
  // handle (the workspace is gone now). False: someone else still holds it; the entry is
  // gone all the same.
  bool leave_workspace(const std::string& name) const;
  std::optional<Workspace> get_workspace(const std::string& name) const;
  // The joined names, in no particular order.
  std::vector<std::string> active_workspaces() const;

  const std::shared_ptr<ClientInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<ClientInner> inner_;
};

// Client(ClientInner { user: User { .. }, config: Config { .. password: ******** .. },
// workspaces: .., auth: AuthClient { .. }, session: SessionClient { .. }, claims: .. })
std::string debug_text(const ClientInner& inner);
std::string debug_text(const Client& client);

}  // namespace velmar
