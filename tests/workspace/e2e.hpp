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

// gtest's ASSERT_* return void, which a coroutine cannot; these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected true: " << #cond; \
    co_return;                                   \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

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
