// Small steps for test coroutines on the process-wide runtime.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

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

}  // namespace velmar::testing
