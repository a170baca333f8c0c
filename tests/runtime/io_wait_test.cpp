// A thread blocked on a task waits in the runtime's IoWait while nothing is ready. This
// binary installs its own: set once, it stays for the process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/driver.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace velmar::runtime {
namespace {

using namespace std::chrono_literals;

// Waits like a condition variable; `completion`, when set, runs once inside the next
// wait, on the waiting thread, as a transport's completion would.
class FakeIo final : public IoWait {
 public:
  bool wait(std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mu);
    ++waits;
    if (completion) {
      std::function<void()> f = std::move(completion);
      completion = nullptr;
      lock.unlock();
      f();
      lock.lock();
    }
    const bool in_time = cv.wait_until(lock, until, [&] { return woken; });
    woken = false;
    return in_time;
  }
  void wake() override {
    std::lock_guard lock(mu);
    woken = true;
    ++wakes;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  int waits = 0;
  int wakes = 0;
  std::function<void()> completion;
};

FakeIo& fake_io() {
  static FakeIo* io = [] {
    auto* f = new FakeIo();
    runtime().set_io_wait(f);
    return f;
  }();
  return *io;
}

Task<int> receive(Receiver<int> rx) {
  return spawn([](Receiver<int> rx) -> asio::awaitable<int> { co_return (co_await rx.recv()).value_or(-1); }(
      std::move(rx)));
}

TEST(IoWait, ABlockedThreadWaitsInItAndWorkFromAnotherThreadEndsTheWait) {
  FakeIo& io = fake_io();
  for (bool with_driver : {false, true}) {
    std::optional<Driver> driver;
    if (with_driver) driver.emplace();
    const std::uint64_t late_before = runtime().late_runs();
    int waits_before = 0;
    {
      std::lock_guard lock(io.mu);
      waits_before = io.waits;
    }
    auto [tx, rx] = unbounded_channel<int>();
    Task<int> task = receive(std::move(rx));
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      tx.send(7);
    });
    EXPECT_EQ(task.join(), 7) << with_driver;
    sender.join();
    std::lock_guard lock(io.mu);
    EXPECT_GT(io.waits, waits_before) << with_driver;
    EXPECT_GT(io.wakes, 0) << with_driver;
    EXPECT_EQ(runtime().late_runs(), late_before) << with_driver;
  }
}

TEST(IoWait, WorkThatACompletionQueuesOnTheWaitingThreadRunsThere) {
  // The completion hands the task its value while this thread waits: the wait ends and
  // this thread runs the task, with no wake missed.
  FakeIo& io = fake_io();
  const std::uint64_t late_before = runtime().late_runs();
  auto [tx, rx] = unbounded_channel<int>();
  std::thread::id handled_on;
  {
    std::lock_guard lock(io.mu);
    io.completion = [&handled_on, tx = std::move(tx)]() mutable {
      handled_on = std::this_thread::get_id();
      tx.send(9);
    };
  }
  EXPECT_EQ(receive(std::move(rx)).join(), 9);
  EXPECT_EQ(handled_on, std::this_thread::get_id());
  EXPECT_EQ(runtime().late_runs(), late_before);
}

}  // namespace
}  // namespace velmar::runtime
