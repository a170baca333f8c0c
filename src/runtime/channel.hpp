// Multi-producer, single-consumer channels, unbounded and bounded.
//
// Senders may be used from any thread, and copied; receiving is done by one
// task at a time. A receiver sees the channel closed once every sender is
// gone and the queued values are taken; senders see it closed once the
// receiver is gone, and the values still queued are dropped with it.
// A bounded send waits for room.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "runtime/notify.hpp"
#include "runtime/park.hpp"

namespace velmar::runtime {

// The outcome of a receive that does not wait: a value, or none with
// `closed` telling whether one may still come.
template <class T>
struct TryRecv {
  std::optional<T> value;
  bool closed = false;

  bool empty() const { return !value && !closed; }
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue recv_waiters;
  WaitQueue send_waiters;
  Notify* watcher = nullptr;  // a select over this channel, if any
  // Whether take() would find something (a value, or the end): written under `mu`, read
  // without it, so that looking at an empty channel (a select looks at each of its
  // sources every time) takes no lock. A value sent before whatever told the receiver to
  // look is seen, as it would be under the lock.
  std::atomic<bool> takeable{false};

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  // With `mu` held: a value or the closing became visible to the receiver.
  std::unique_ptr<ParkedOp> signal_receiver() {
    takeable.store(true, std::memory_order_release);
    if (watcher != nullptr) watcher->notify_one();
    return recv_waiters.take_one();
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }

  void drop_sender() {
    std::unique_ptr<ParkedOp> op;
    {
      std::lock_guard lock(mu);
      if (--senders == 0) op = signal_receiver();
    }
    wake(std::move(op));
  }

  // Returns false when the receiver is gone; `value` is then dropped.
  bool push(T&& value) {
    std::unique_ptr<ParkedOp> op;
    {
      std::lock_guard lock(mu);
      if (!receiver_alive) return false;
      items.push_back(std::move(value));
      op = signal_receiver();
    }
    wake(std::move(op));
    return true;
  }

  // Not ready: nullopt. Ready: a value, or nullopt inside when closed.
  std::optional<std::optional<T>> take() {
    if (!takeable.load(std::memory_order_acquire)) return std::nullopt;
    std::unique_ptr<ParkedOp> op;
    std::optional<std::optional<T>> out;
    {
      std::lock_guard lock(mu);
      if (!items.empty()) {
        out.emplace(std::move(items.front()));
        items.pop_front();
        if (capacity != 0) op = send_waiters.take_one();
      } else if (senders == 0) {
        out.emplace(std::nullopt);
      }
      takeable.store(!items.empty() || senders == 0, std::memory_order_relaxed);
    }
    wake(std::move(op));
    return out;
  }

  void drop_receiver() {
    std::deque<T> dropped;
    ParkedOps ops;
    {
      std::lock_guard lock(mu);
      receiver_alive = false;
      dropped.swap(items);
      ops = send_waiters.take_all();
      watcher = nullptr;
    }
    wake(std::move(ops));
    // `dropped` goes here, outside the lock: its values may own other
    // channel ends whose destructors take their own locks.
  }

  void watch(Notify* n) {
    std::lock_guard lock(mu);
    watcher = n;
  }

  bool receiver_gone() {
    std::lock_guard lock(mu);
    return !receiver_alive;
  }
};

// Shared handle logic of a sender: copying adds a sender, dropping the last
// one closes the channel.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // How many values wait for the receiver right now.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  // True when the receiver is gone, so every send would fail.
  bool is_closed() const { return !state_ || state_->receiver_gone(); }
  explicit operator bool() const { return state_ != nullptr; }

 protected:
  void release() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }

  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits. Returns false, dropping `value`, when the receiver is gone.
  bool send(T value) const { return this->state_ && this->state_->push(std::move(value)); }

  std::string debug() const { return "UnboundedSender { .. }"; }
};

// What a send that does not wait did.
enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits, and may be called from any thread. Sent: `value` was moved into the
  // channel. Full, or Closed when the receiver is gone: `value` is left as it was.
  // It may take the room that a waiting send() was woken for, which then waits again.
  TrySend try_send(T& value) const {
    if (!this->state_) return TrySend::Closed;
    auto& s = *this->state_;
    std::unique_ptr<detail::ParkedOp> op;
    {
      std::lock_guard lock(s.mu);
      if (!s.receiver_alive) return TrySend::Closed;
      if (!s.has_room()) return TrySend::Full;
      s.items.push_back(std::move(value));
      op = s.signal_receiver();
    }
    detail::wake(std::move(op));
    return TrySend::Sent;
  }

  // Waits while the channel is full. Returns false, dropping `value`, when
  // the receiver is gone (before or while waiting).
  asio::awaitable<bool> send(T value) const {
    if (!this->state_) co_return false;
    auto& s = *this->state_;
    for (;;) {
      if (detail::budget_spent()) co_await detail::yield_now();
      switch (try_send(value)) {
        case TrySend::Sent: co_return true;
        case TrySend::Closed: co_return false;
        case TrySend::Full: break;
      }
      co_await detail::park(s.mu, s.send_waiters, [&s] { return !s.receiver_alive || s.has_room(); });
    }
  }

  std::string debug() const { return "Sender { .. }"; }
};

namespace detail {

// Shared handle logic of a receiving end over a State with take(), drop_receiver() and
// watch(): move-only, and dropping it tells the senders the receiver is gone.
template <class T, class State>
class ReceiverEnd {
 public:
  ReceiverEnd() = default;
  explicit ReceiverEnd(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ReceiverEnd(ReceiverEnd&&) noexcept = default;
  ReceiverEnd& operator=(ReceiverEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReceiverEnd() { release(); }

  TryRecv<T> try_recv() {
    auto r = state_->take();
    if (!r) return {};
    if (!*r) return {std::nullopt, true};
    return {std::move(**r), false};
  }

  // How many values wait in the channel right now.
  std::size_t queued() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Select protocol (runtime/select.hpp).
  using select_item = std::optional<T>;
  std::optional<select_item> select_take() { return state_->take(); }
  void select_watch(Notify* n) { state_->watch(n); }

 protected:
  void release() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T>
class Receiver : public detail::ReceiverEnd<T, detail::ChannelState<T>> {
 public:
  using detail::ReceiverEnd<T, detail::ChannelState<T>>::ReceiverEnd;

  // The next value, or nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto& s = *this->state_;
    for (;;) {
      if (detail::budget_spent()) co_await detail::yield_now();
      if (auto r = s.take()) co_return std::move(*r);
      co_await detail::park(s.mu, s.recv_waiters, [&s] { return !s.items.empty() || s.senders == 0; });
    }
  }

  std::string debug() const { return "Receiver { .. }"; }
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity < 1 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmar::runtime
