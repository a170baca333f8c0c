// Driving the process-wide runtime from a test: running a body to its end under a
// deadline, waiting on a condition, and small steps for test coroutines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// Lets every other runnable task take one turn before this one goes on.
inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Lets every other runnable task take a few turns.
inline asio::awaitable<void> settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) co_await yield_once();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(runtime::runtime().timer_context(), d);
  if (std::error_code ec = co_await runtime::wait_timer(timer)) throw asio::system_error(ec);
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

namespace detail {

// Aborts `task` once `limit` has passed without its end, failing the test.
template <class T>
asio::awaitable<void> watch_over(runtime::Task<T> task, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!task.is_finished() && std::chrono::steady_clock::now() < until) {
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  if (!task.is_finished()) {
    ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
    task.abort();
  }
}

}  // namespace detail

// Runs `body` as a task and blocks until it ends (driving the runtime when no other
// thread does); a body still running after `limit` is aborted and fails the test. A body
// that ended without finishing fails the test; one with no value to give lets the test
// go on, one with a value rethrows.
template <class T>
T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto task = runtime::spawn(std::move(body));
  auto watchdog = runtime::spawn(detail::watch_over(task, limit));
  auto stop_watching = [&watchdog] {
    watchdog.abort();
    try {
      watchdog.join();
    } catch (const runtime::JoinError&) {
      // Aborted, as asked: the body it watched has ended already.
    }
  };
  try {
    if constexpr (std::is_void_v<T>) {
      task.join();
      stop_watching();
    } else {
      T value = task.join();
      stop_watching();
      return value;
    }
  } catch (const runtime::JoinError& e) {
    ADD_FAILURE() << "test body ended without finishing: " << e.what();
    stop_watching();
    if constexpr (!std::is_void_v<T>) throw;
  }
}

// A list of texts, made outside any coroutine: g++ 12 cannot keep an initializer list's
// array in a coroutine frame.
template <class... A>
std::vector<std::string> texts(A... a) {
  return {std::string(a)...};
}

}  // namespace velmar::testing
