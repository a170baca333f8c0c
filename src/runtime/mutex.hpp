// An asynchronous mutex around a value: lock() suspends the task instead of
// blocking the thread, so it may be held across suspensions. The guard may
// be released on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "runtime/park.hpp"

namespace velmar::runtime {

namespace detail {

// The mutex mu guards only locked and waiters, and is held briefly, never across a suspension. The
// value is reached without mu: having set locked is what gives a guard exclusive access.
template <class T>
struct MutexState {
  template <class... A>
  explicit MutexState(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex mu;
  bool locked = false;
  WaitQueue waiters;
  T value;
};

}  // namespace detail

template <class T>
class AsyncMutexGuard {
 public:
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState<T>> s) : state_(std::move(s)) {}
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  // Gives up the lock this guard already holds before adopting the other one, so that its waiters
  // are not left parked.
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }

  // Moving state_ out first makes a second call, or the destructor after it, a no-op. The guard
  // must not be dereferenced afterwards, as its state_ is then null.
  void unlock() {
    auto s = std::move(state_);
    if (!s) return;
    std::unique_ptr<detail::ParkedOp> op;
    {
      std::lock_guard lock(s->mu);
      s->locked = false;
      // The lock is not handed over: locked is already false, so another task may take it before
      // the woken one runs, which then parks again in lock().
      op = s->waiters.take_one();
    }
    detail::wake(std::move(op));
  }

 private:
  std::shared_ptr<detail::MutexState<T>> state_;
};

template <class T>
class AsyncMutex {
 public:
  template <class... A>
  explicit AsyncMutex(A&&... a)
      : state_(std::make_shared<detail::MutexState<T>>(std::forward<A>(a)...)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncMutexGuard<T>> lock() const {
    auto& s = *state_;
    for (;;) {
      if (detail::budget_spent()) co_await detail::yield_now();
      if (auto g = try_lock()) co_return std::move(*g);
      co_await detail::park(s.mu, s.waiters, [&s] { return !s.locked; });
    }
  }

  // Nullopt when the mutex is held.
  std::optional<AsyncMutexGuard<T>> try_lock() const {
    std::lock_guard lock(state_->mu);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    // The guard shares ownership of the state, so the value outlives the AsyncMutex while a guard
    // exists.
    return AsyncMutexGuard<T>(state_);
  }

  std::string debug() const { return "AsyncMutex { .. }"; }

 private:
  std::shared_ptr<detail::MutexState<T>> state_;
};

}  // namespace velmar::runtime
