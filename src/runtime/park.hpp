// The one way a coroutine of ours waits: it parks on a WaitQueue that belongs
// to some primitive (a channel, a one-shot, Notify, ...) and is woken by that
// primitive, from any thread. The queue is guarded by the primitive's own
// mutex, and park() checks its readiness condition under that mutex before
// parking, so a wake that lands between the check and the park is never lost.
//
// Waking never resumes the coroutine on the waking thread: it posts the
// resumption to the coroutine's executor, so it runs on whichever thread
// drives the runtime. An abort of the task (a cancellation signal, emitted on
// the runtime's thread) unparks it with operation_aborted, which the awaiting
// coroutine sees as an exception.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "runtime/runtime.hpp"

namespace velmar::runtime::detail {

class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  // Posts the resumption with `ec` to the waiter's executor.
  virtual void complete(std::error_code ec) = 0;
};

struct WaitNode {
  std::unique_ptr<ParkedOp> op;  // taken by whoever completes it first
};

using ParkedOps = std::vector<std::unique_ptr<ParkedOp>>;

// Guarded by its owner's mutex; every member must be called with it held.
// Every primitive has one or two, most of them empty for good: an empty queue
// owns no memory, and a drained one keeps what it had for the next waiters.
class WaitQueue {
 public:
  bool empty() const { return head_ == nodes_.size(); }
  void push(std::shared_ptr<WaitNode> node) { nodes_.push_back(std::move(node)); }
  void remove(const WaitNode* node);
  // Take the first parked waiter (or all of them) out of the queue. The caller
  // completes the returned operations, preferably after unlocking.
  std::unique_ptr<ParkedOp> take_one();
  ParkedOps take_all();
  // The slots held, taken ones included; for tests.
  std::size_t slots() const { return nodes_.size(); }

 private:
  // Gives back the slots before head_ once the queue is empty or they are half of it.
  void drop_taken();

  // In the order they parked, from head_ on; the ones before it are taken.
  std::vector<std::shared_ptr<WaitNode>> nodes_;
  std::size_t head_ = 0;
};

// Completes each operation with success.
void wake(std::unique_ptr<ParkedOp> op);
void wake(ParkedOps ops);

// Set while a wake posts a resumption: an executor that runs on the runtime
// may then defer it (Runtime::defer) instead of queueing it on its own.
bool posting_wake() noexcept;
class PostingWake {
 public:
  PostingWake() noexcept;
  ~PostingWake();
  PostingWake(const PostingWake&) = delete;
  PostingWake& operator=(const PostingWake&) = delete;

 private:
  bool outer_;
};

template <class F>
class ReadyFn final : public Runtime::Ready {
 public:
  explicit ReadyFn(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

template <class Handler>
class HandlerOp final : public ParkedOp {
 public:
  HandlerOp(Handler handler, asio::cancellation_slot slot)
      : handler_(std::move(handler)), slot_(slot) {}

  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    auto resume = [h = std::move(handler_), slot = slot_, ec]() mutable {
      // The slot is only touched on the runtime's thread, never by a waker.
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    };
    PostingWake as_wake;
    asio::post(ex, std::move(resume));
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
};

struct ParkCanceller {
  std::mutex* mu;
  WaitQueue* queue;
  std::shared_ptr<WaitNode> node;

  void operator()(asio::cancellation_type) {
    std::unique_ptr<ParkedOp> op;
    {
      std::lock_guard lock(*mu);
      if (!node->op) return;  // already woken; the wake wins
      queue->remove(node.get());
      op = std::move(node->op);
    }
    op->complete(asio::error::operation_aborted);
  }
};

// Suspends until `queue` wakes this waiter, or returns after one trip through
// the runtime when `ready()` (evaluated under `mu`) already holds. Throws
// asio::system_error(operation_aborted) when the task is aborted while parked.
// Callers loop: a wake means "look again", not "your condition holds".
template <class Ready>
asio::awaitable<void> park(std::mutex& mu, WaitQueue& queue, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&mu, &queue, &ready](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          HandlerOp<H>(std::move(handler), asio::cancellation_slot()).complete({});
          return;
        }
        auto node = std::make_shared<WaitNode>();
        node->op = std::make_unique<HandlerOp<H>>(std::move(handler), slot);
        queue.push(node);
        lock.unlock();
        // Installing the canceller after unlocking is safe: a wake from
        // another thread only posts, and the post cannot run before this
        // initiation returns to the runtime.
        if (slot.is_connected()) slot.template emplace<ParkCanceller>(&mu, &queue, std::move(node));
      },
      asio::use_awaitable);
}

// The cooperative budget. An await that finds its condition already met (a
// channel that always has a value, or is closed) completes without leaving
// the coroutine, so a task fed faster than it drains would run on for good:
// every other task would starve, and an abort, which is delivered through the
// runtime, would never land. So each resumption of a task gets a budget of
// such completions; the primitives' loops call budget_spent() and, once it is
// used up, yield_now() to pass through the runtime. The runtime resets the
// budget before each handler it runs.
void reset_budget() noexcept;
bool budget_spent() noexcept;
asio::awaitable<void> yield_now();

}  // namespace velmar::runtime::detail
