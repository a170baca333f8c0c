// Watched values: one sender replaces a value that any number of receivers
// read at any time without waiting. A replacement fails, leaving the value as
// it was, when no receiver is left; receivers keep reading the last value
// after the sender is gone. Reads and replacements may come from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace velmar::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::shared_mutex mu;
  T value;
  std::size_t receivers = 0;  // guarded by mu (exclusive)
};

}  // namespace detail

// Shared read access; a replacement waits until every guard is gone.
template <class T>
class WatchRef {
 public:
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value)
      : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::unique_lock lock(state_->mu);
      ++state_->receivers;
    }
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value.
  T get() const {
    std::shared_lock lock(state_->mu);
    return state_->value;
  }

  // The current value under the read lock. Hold it briefly: the sender's
  // set() waits for it.
  WatchRef<T> borrow() const { return WatchRef<T>(std::shared_lock(state_->mu), state_->value); }

  explicit operator bool() const { return state_ != nullptr; }
  std::string debug() const { return "WatchReceiver { .. }"; }

 private:
  void release() {
    if (state_) {
      std::unique_lock lock(state_->mu);
      --state_->receivers;
      lock.unlock();
      state_.reset();
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;

  // Replaces the value. Returns false, leaving the old value and dropping
  // `value`, when no receiver is left.
  bool set(T value) const {
    std::unique_lock lock(state_->mu);
    if (state_->receivers == 0) {
      lock.unlock();
      return false;
    }
    std::swap(state_->value, value);
    lock.unlock();
    return true;  // the old value is destroyed here, outside the lock
  }

  T get() const {
    std::shared_lock lock(state_->mu);
    return state_->value;
  }

  std::size_t receiver_count() const {
    std::shared_lock lock(state_->mu);
    return state_->receivers;
  }

  // A new receiver of the same value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  explicit operator bool() const { return state_ != nullptr; }
  std::string debug() const { return "WatchSender { .. }"; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace velmar::runtime
