/*
 * Waiters leave the queue by advancing head_ instead of erasing the front, and drop_taken() later
 * removes the passed slots in bulk. Taking a waiter moves its operation out of the shared node,
 * and that null operation tells ParkCanceller that the wake won. The caller completes what it took
 * through wake().
 */
#include "runtime/park.hpp"

#include <algorithm>

namespace velmar::runtime::detail {
namespace {

constexpr int kBudget = 128;
thread_local int t_budget = kBudget;
thread_local bool t_posting_wake = false;

}  // namespace

bool posting_wake() noexcept { return t_posting_wake; }
PostingWake::PostingWake() noexcept : outer_(t_posting_wake) { t_posting_wake = true; }
PostingWake::~PostingWake() { t_posting_wake = outer_; }

void reset_budget() noexcept { t_budget = kBudget; }

bool budget_spent() noexcept {
  // From a full budget, calls 1 to 127 return false and call 128 returns true and refills it.
  if (--t_budget > 0) return false;
  t_budget = kBudget;
  return true;
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void WaitQueue::remove(const WaitNode* node) {
  // Slots before head_ hold moved-from null pointers, so the search skips them.
  auto first = nodes_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto it = std::find_if(first, nodes_.end(), [node](const auto& n) { return n.get() == node; });
  if (it == nodes_.end()) return;
  nodes_.erase(it);
  drop_taken();
}

std::unique_ptr<ParkedOp> WaitQueue::take_one() {
  std::unique_ptr<ParkedOp> op;
  while (!op && !empty()) {
    std::shared_ptr<WaitNode> node = std::move(nodes_[head_++]);
    op = std::move(node->op);
  }
  drop_taken();
  return op;
}

// With 5 slots, head_ 2 keeps them (4 < 5), while head_ 3 erases three and shifts two, never more
// than were taken.
void WaitQueue::drop_taken() {
  if (empty()) {
    nodes_.clear();
    head_ = 0;
  } else if (head_ * 2 >= nodes_.size()) {
    // A queue that never empties (waiters that keep handing on to each other) drops
    // its taken slots once they are half of it, so it stays as long as its waiters.
    nodes_.erase(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

ParkedOps WaitQueue::take_all() {
  ParkedOps ops;
  for (std::size_t i = head_; i < nodes_.size(); ++i) {
    if (nodes_[i]->op) ops.push_back(std::move(nodes_[i]->op));
  }
  nodes_.clear();
  head_ = 0;
  return ops;
}

void wake(std::unique_ptr<ParkedOp> op) {
  if (op) op->complete({});
}

void wake(ParkedOps ops) {
  for (auto& op : ops) op->complete({});
}

}  // namespace velmar::runtime::detail

