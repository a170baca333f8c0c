// Set-up for tests that run the client against a velmar-test-server child process: the
// server's users, the settings that log in to it, and a workspace made on it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/config.hpp"
#include "client/client.hpp"
#include "server_process.hpp"
#include "support/captured_log.hpp"
#include "support/coroutines.hpp"
#include "support/results.hpp"

namespace velmar::testing {

inline Config config_for(const TestServerProcess& server, std::string user, std::string password,
                         std::optional<bool> tls = false) {
  Config c;
  c.username = std::move(user);
  c.password = std::move(password);
  c.host = server.host();
  c.port = static_cast<std::uint16_t>(server.port());
  c.tls = tls;
  return c;
}

// Each user's password is its name and "-pw".
inline std::vector<std::string> users_args() {
  return {"--user", "alice:alice-pw", "--user", "bob:bob-pw", "--user", "carol:carol-pw"};
}

inline asio::awaitable<Client> log_in(const TestServerProcess& server, std::string user) {
  co_return must(co_await Client::connect(config_for(server, user, user + "-pw")), "login");
}

// `owner` creates workspace `name` and invites `guest`, when one is named.
inline asio::awaitable<void> make_workspace(const Client& owner, std::string name, std::string guest = "") {
  must(co_await owner.create_workspace(name), "create workspace");
  if (!guest.empty()) must(co_await owner.invite_to_workspace(name, guest), "invite");
}

// The server's answer to a control line, as its number ("ok 3" gives 3), or -1.
inline int answer_count(TestServerProcess& server, const std::string& line) {
  std::string answer = server.command(line);
  if (answer.rfind("ok ", 0) != 0) return -1;
  return std::stoi(answer.substr(3));
}

// A test with its own server, whose users are `users_args()`, and the log captured from
// before its first login.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(users_args()) { captured_log(); }
  TestServerProcess server_;
};

}  // namespace velmar::testing
