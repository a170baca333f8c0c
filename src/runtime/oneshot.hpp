// One-shot replies: one value from one sender to one receiver. A sender
// dropped without sending is seen by the receiver as the end (nullopt), and a
// send to a receiver that is gone fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/park.hpp"

namespace velmar::runtime {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue waiters;
  Notify* watcher = nullptr;

  std::unique_ptr<ParkedOp> signal_receiver() {
    if (watcher != nullptr) watcher->notify_one();
    return waiters.take_one();
  }

  // Not ready: nullopt. Ready: the value, or nullopt inside when the sender
  // went without sending.
  std::optional<std::optional<T>> take() {
    std::lock_guard lock(mu);
    if (value) {
      std::optional<T> out = std::move(value);
      value.reset();
      sender_alive = false;  // spent: a later take reports the end
      return out;
    }
    if (!sender_alive) return std::optional<T>();
    return std::nullopt;
  }

  void drop_receiver() {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mu);
      receiver_alive = false;
      watcher = nullptr;
      dropped = std::move(value);
      value.reset();
    }
  }

  void watch(Notify* n) {
    std::lock_guard lock(mu);
    watcher = n;
  }
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Consumes the sender. Returns false, dropping `value`, when the receiver
  // is gone or the sender was already used.
  bool send(T value) {
    auto s = std::move(state_);
    if (!s) return false;
    std::unique_ptr<detail::ParkedOp> op;
    {
      std::lock_guard lock(s->mu);
      s->sender_alive = false;
      if (!s->receiver_alive) return false;
      s->value.emplace(std::move(value));
      op = s->signal_receiver();
    }
    detail::wake(std::move(op));
    return true;
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }
  std::string debug() const { return "OneShotSender { .. }"; }

 private:
  void release() {
    auto s = std::move(state_);
    if (!s) return;
    std::unique_ptr<detail::ParkedOp> op;
    {
      std::lock_guard lock(s->mu);
      s->sender_alive = false;
      op = s->signal_receiver();
    }
    detail::wake(std::move(op));
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver : public detail::ReceiverEnd<T, detail::OneShotState<T>> {
 public:
  using detail::ReceiverEnd<T, detail::OneShotState<T>>::ReceiverEnd;

  // The value, or nullopt when the sender went without sending (or the value
  // was already taken).
  asio::awaitable<std::optional<T>> recv() {
    auto& s = *this->state_;
    for (;;) {
      if (auto r = s.take()) co_return std::move(*r);
      co_await detail::park(s.mu, s.waiters, [&s] { return s.value.has_value() || !s.sender_alive; });
    }
  }
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace velmar::runtime
