// A wake-up signal between tasks and threads. notify_one() wakes one waiting
// task, or, when none waits, stores a single permit that the next notified()
// consumes at once; notify_waiters() wakes every task waiting right now and
// stores nothing. Both may be called from any thread.
#pragma once

#include <mutex>

#include <asio.hpp>

#include "runtime/park.hpp"

namespace velmar::runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  asio::awaitable<void> notified();

 private:
  std::mutex mu_;
  bool permit_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace velmar::runtime
