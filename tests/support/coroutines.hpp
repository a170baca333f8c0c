// Small steps for test coroutines on the process-wide runtime.
#pragma once

#include <asio.hpp>

namespace velmar::testing {

// Lets every other runnable task take one turn before this one goes on.
inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace velmar::testing
