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
  if (--t_budget > 0) return false;
  t_budget = kBudget;
  return true;
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void WaitQueue::remove(const WaitNode* node) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [node](const auto& n) { return n.get() == node; });
  if (it != nodes_.end()) nodes_.erase(it);
}

std::unique_ptr<ParkedOp> WaitQueue::take_one() {
  while (!nodes_.empty()) {
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    if (node->op) return std::move(node->op);
  }
  return nullptr;
}

std::deque<std::unique_ptr<ParkedOp>> WaitQueue::take_all() {
  std::deque<std::unique_ptr<ParkedOp>> ops;
  for (auto& node : nodes_) {
    if (node->op) ops.push_back(std::move(node->op));
  }
  nodes_.clear();
  return ops;
}

void wake(std::unique_ptr<ParkedOp> op) {
  if (op) op->complete({});
}

void wake(std::deque<std::unique_ptr<ParkedOp>> ops) {
  for (auto& op : ops) op->complete({});
}

}  // namespace velmar::runtime::detail

