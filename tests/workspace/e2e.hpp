// Helpers for tests that run the client against a velmar-test-server child process:
// bodies run as tasks under a deadline that fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "runtime/task.hpp"
#include "support/captured_log.hpp"
#include "support/coroutines.hpp"

namespace velmar::testing {

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `body` as a task and blocks until it ends; a body still running after `limit`
// is aborted and fails the test.
inline void run_within(asio::awaitable<void> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto task = runtime::spawn(std::move(body));
  auto watchdog = runtime::spawn([](runtime::Task<void> t, std::chrono::seconds limit) -> asio::awaitable<void> {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!t.is_finished() && std::chrono::steady_clock::now() < until) {
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    if (!t.is_finished()) {
      ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
      t.abort();
    }
  }(task, limit));
  try {
    task.join();
  } catch (const runtime::JoinError& e) {
    ADD_FAILURE() << "test body ended without finishing: " << e.what();
  }
  watchdog.abort();
  try {
    watchdog.join();
  } catch (const runtime::JoinError&) {
  }
}

// Waits, turning the runtime, until `cond` holds; false when `limit` passed first.
inline asio::awaitable<bool> eventually(std::function<bool()> cond,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace velmar::testing

#include <stdexcept>
#include <vector>

#include "api/config.hpp"
#include "client/client.hpp"
#include "server_process.hpp"

namespace velmar::testing {

// The value of a result; a failure fails the test and ends the task.
template <class T, class E>
T must(Result<T, E> r, const char* what = "") {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << display_text(r.error());
    throw std::runtime_error("required result failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

inline Config config_of(const TestServerProcess& server, const std::string& user) {
  Config c;
  c.username = user;
  c.password = user + "-pw";
  c.host = server.host();
  c.port = static_cast<std::uint16_t>(server.port());
  c.tls = false;
  return c;
}

inline std::vector<std::string> users_args() {
  return {"--user", "alice:alice-pw", "--user", "bob:bob-pw", "--user", "carol:carol-pw"};
}

inline asio::awaitable<Client> log_in(const TestServerProcess& server, std::string user) {
  co_return must(co_await Client::connect(config_of(server, user)), "login");
}

// `owner` creates workspace `name` and invites `guest`, when one is named.
inline asio::awaitable<void> make_workspace(const Client& owner, std::string name, std::string guest = "") {
  must(co_await owner.create_workspace(name), "create workspace");
  if (!guest.empty()) must(co_await owner.invite_to_workspace(name, guest), "invite");
}

// A list of texts, made outside any coroutine: g++ 12 cannot keep an initializer list's
// array in a coroutine frame.
template <class... A>
std::vector<std::string> texts(A... a) {
  return {std::string(a)...};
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
