/*
 * Waiters and the permit change under one mutex, and waiters are woken only after it is released.
 */
#include "runtime/notify.hpp"

namespace velmar::runtime {

void Notify::notify_one() {
  std::unique_ptr<detail::ParkedOp> op;
  {
    std::lock_guard lock(mu_);
    op = waiters_.take_one();
    // Two calls with nobody waiting leave one permit, not two.
    if (!op) permit_ = true;
  }
  detail::wake(std::move(op));
}

void Notify::notify_waiters() {
  detail::ParkedOps ops;
  {
    std::lock_guard lock(mu_);
    ops = waiters_.take_all();
  }
  detail::wake(std::move(ops));
}

asio::awaitable<void> Notify::notified() {
  if (detail::budget_spent()) co_await detail::yield_now();
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
  }
  // The predicate consumes the permit, so one stored since the check above still ends the wait.
  co_await detail::park(mu_, waiters_, [this] { return std::exchange(permit_, false); });
}

}  // namespace velmar::runtime
