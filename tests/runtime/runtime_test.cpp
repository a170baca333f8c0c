#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/driver.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/coroutines.hpp"

namespace velmar::runtime {
namespace {

using asio::awaitable;
using namespace std::chrono_literals;

using velmar::testing::yield_once;

TEST(Runtime, IsOneValueForEveryCaller) {
  Runtime* first = &runtime();
  Runtime* other = nullptr;
  std::thread([&] { other = &runtime(); }).join();
  EXPECT_EQ(first, other);
}

TEST(Runtime, SpawnedTaskWaitsUntilSomeoneDrives) {
  std::atomic<bool> ran{false};
  auto task = spawn([](std::atomic<bool>& ran) -> awaitable<int> {
    ran = true;
    co_return 42;
  }(ran));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(block_on(task), 42);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(task.is_finished());
}

// Tasks that record how many of them run at once and on which threads.
struct Occupancy {
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::mutex mu;
  std::set<int> threads;
};

// std::thread ids are reused once a thread is joined; these are not.
int thread_serial() {
  static std::atomic<int> next{0};
  thread_local int serial = next++;
  return serial;
}

awaitable<void> busy(Occupancy& occ, int turns) {
  for (int i = 0; i < turns; ++i) {
    int now = ++occ.running;
    int seen = occ.max_running.load();
    while (now > seen && !occ.max_running.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(occ.mu);
      occ.threads.insert(thread_serial());
    }
    std::this_thread::yield();  // widen the window for an overlap
    --occ.running;
    co_await yield_once();
  }
}

TEST(Runtime, ThreadsThatDriveAlternatelyNeverOverlap) {
  Occupancy occ;
  auto background = spawn(busy(occ, 3000));
  // Two waiters and a driver that comes and goes all want to drive at once.
  auto waiter = [&occ] {
    for (int i = 0; i < 50; ++i) spawn(busy(occ, 5)).join();
  };
  std::thread a(waiter);
  std::thread b(waiter);
  for (int i = 0; i < 20; ++i) {
    Driver driver;
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
  }
  a.join();
  b.join();
  background.join();
  EXPECT_EQ(occ.max_running.load(), 1);

  // Handing the runtime from one thread to the next: each runs the tasks
  // while it waits, so both threads have run tasks.
  Occupancy handoff;
  std::thread([&] { spawn(busy(handoff, 3)).join(); }).join();
  std::thread([&] { spawn(busy(handoff, 3)).join(); }).join();
  EXPECT_EQ(handoff.threads.size(), 2u);
}

TEST(Runtime, WaiterReturnsWhileDriverKeepsDriving) {
  // No work may wait for an idle thread's wait to run out.
  const std::uint64_t late_before = runtime().late_runs();
  Driver driver;
  auto [tick_tx, tick_rx] = unbounded_channel<int>();
  auto [stop_tx, stop_rx] = oneshot<std::monostate>();
  std::promise<void> ticking;
  auto ticker = spawn([](UnboundedSender<int> tick, OneShotReceiver<std::monostate> stop,
                         std::promise<void>& ticking) -> awaitable<void> {
    ticking.set_value();
    for (int i = 0; stop.try_recv().empty(); ++i) {
      tick.send(i);
      co_await yield_once();
    }
  }(std::move(tick_tx), std::move(stop_rx), ticking));
  // Only the driver can have started the ticker: this thread has not driven.
  ticking.get_future().wait();

  auto quick = spawn([]() -> awaitable<int> { co_return 5; }());
  EXPECT_EQ(quick.join(), 5);
  EXPECT_FALSE(ticker.is_finished());

  // The driver, not this thread, keeps the ticker going: a future filled by
  // a task is waited for without driving.
  std::promise<int> got;
  auto reader = spawn([](Receiver<int> rx, std::promise<int>& got) -> awaitable<void> {
    for (int i = 0; i < 100; ++i) co_await rx.recv();
    got.set_value(100);
  }(std::move(tick_rx), got));
  EXPECT_EQ(got.get_future().get(), 100);

  stop_tx.send(std::monostate{});
  ticker.join();
  reader.join();
  EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
  EXPECT_EQ(driver.stop(), Driver::StopResult::AlreadyStopped);
  EXPECT_EQ(runtime().late_runs(), late_before);
}

TEST(Runtime, ThreadBlockedOnATaskRunsItWhileADriverRuns) {
  // No work may wait for an idle thread's wait to run out.
  const std::uint64_t late_before = runtime().late_runs();
  // The driver hands the runtime over to the blocked thread, which then runs
  // the task's resumptions itself; afterwards the driver drives again.
  Driver driver;
  const int joiner = thread_serial();
  auto task = spawn([](int joiner) -> awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread_serial() != joiner) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await yield_once();
    }
    co_return true;
  }(joiner));
  EXPECT_TRUE(task.join());

  std::promise<int> ran_on;
  auto later = spawn([](std::promise<int>& ran_on) -> awaitable<void> {
    ran_on.set_value(thread_serial());
    co_return;
  }(ran_on));
  EXPECT_NE(ran_on.get_future().get(), joiner);
  later.join();
  EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
  EXPECT_EQ(runtime().late_runs(), late_before);
}

// Runs `body(with_driver)` with nobody driving, then with an idle driver that is stopped
// after it, and checks that no work of either waited for an idle thread's wait to run out.
void without_and_with_a_driver(const std::function<void(bool)>& body) {
  const std::uint64_t late_before = runtime().late_runs();
  for (bool with_driver : {false, true}) {
    std::optional<Driver> driver;
    if (with_driver) driver.emplace();
    body(with_driver);
    if (driver) {
      EXPECT_EQ(driver->stop(), Driver::StopResult::Stopped);
    }
  }
  EXPECT_EQ(runtime().late_runs(), late_before);
}

TEST(Runtime, RunHereRunsWhatTheThreadQueuedBeforeItReturns) {
  // With nobody driving, or with a driver that has nothing to do, the work queued inside
  // the scope is run on this thread when the scope ends; the driver is not woken for it.
  without_and_with_a_driver([](bool with_driver) {
    if (with_driver) {
      // Started, the driver runs its own first steps and then sleeps: a driver still on
      // its way to work it was woken for would be left that work.
      std::this_thread::sleep_for(20ms);
    }
    auto ran_on = std::make_shared<std::atomic<int>>(-1);
    Task<void> task;
    {
      Runtime::RunHere here;
      task = spawn([](std::shared_ptr<std::atomic<int>> ran_on) -> awaitable<void> {
        co_await yield_once();
        ran_on->store(thread_serial());
      }(ran_on));
    }
    EXPECT_TRUE(task.is_finished()) << with_driver;
    EXPECT_EQ(ran_on->load(), thread_serial()) << with_driver;
    task.join();
  });
}

TEST(Runtime, WorkFromAnotherThreadWakesWhoeverShouldRunIt) {
  // A task parked on a channel is woken by a send from a thread that does not drive:
  // the blocked thread that holds the runtime, or an idle driver.
  without_and_with_a_driver([](bool with_driver) {
    auto [tx, rx] = unbounded_channel<int>();
    auto task = spawn([](Receiver<int> rx) -> awaitable<int> { co_return (co_await rx.recv()).value_or(-1); }(
        std::move(rx)));
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      tx.send(7);
    });
    if (with_driver) {
      // The driver alone must run it: this thread does not drive until it is done.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(task.is_finished());
    }
    EXPECT_EQ(task.join(), 7) << with_driver;
    sender.join();
  });
}

TEST(Runtime, WhatAFinishedWaitLeavesQueuedStillRuns) {
  // The task the thread waited for queues more work as it ends; the waiter returns, and
  // that work still runs, with a driver or at the next drive.
  without_and_with_a_driver([](bool with_driver) {
    auto done = std::make_shared<std::promise<void>>();
    auto task = spawn([](std::shared_ptr<std::promise<void>> done) -> awaitable<void> {
      spawn([](std::shared_ptr<std::promise<void>> done) -> awaitable<void> {
        for (int i = 0; i < 5; ++i) co_await yield_once();
        done->set_value();
      }(std::move(done)));
      co_return;
    }(done));
    task.join();
    if (!with_driver) spawn([]() -> awaitable<void> { co_return; }()).join();
    EXPECT_EQ(done->get_future().wait_for(10s), std::future_status::ready) << with_driver;
  });
}

TEST(Runtime, RunHereAfterADriverWasCalledForWorkAnotherThreadTookStillRuns) {
  // A driver is woken for work that this thread then runs itself, before the driver
  // gets there; work queued inside a RunHere afterwards must not be left for that
  // driver, which no longer looks for it.
  const std::uint64_t late_before = runtime().late_runs();
  Driver driver;
  int finished = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1ms);  // the driver sleeps
    spawn([]() -> awaitable<void> { co_return; }());  // wakes the driver
    spawn([]() -> awaitable<void> { co_return; }()).join();
    std::this_thread::sleep_for(2ms);  // the driver has found nothing and sleeps again
    Task<void> task;
    {
      Runtime::RunHere here;
      task = spawn([]() -> awaitable<void> { co_return; }());
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    if (task.is_finished()) ++finished;
    task.join();
  }
  EXPECT_EQ(finished, 20);
  EXPECT_EQ(runtime().late_runs(), late_before);
  EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
}

TEST(Runtime, TimerFiresWithOnlyAnIdleDriver) {
  // No work may wait for an idle thread's wait to run out.
  const std::uint64_t late_before = runtime().late_runs();
  Driver driver;
  std::promise<void> fired;
  spawn([](std::promise<void>& fired) -> awaitable<void> {
    co_await velmar::testing::sleep_for(30ms);
    fired.set_value();
  }(fired));
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
  EXPECT_EQ(runtime().late_runs(), late_before);
}

TEST(Runtime, StoppingOneDriverLeavesTheOtherDriving) {
  // No work may wait for an idle thread's wait to run out.
  const std::uint64_t late_before = runtime().late_runs();
  Driver first;
  Driver second;
  EXPECT_EQ(first.stop(), Driver::StopResult::Stopped);
  std::promise<int> got;
  spawn([](std::promise<int>& got) -> awaitable<void> {
    got.set_value(1);
    co_return;
  }(got));
  EXPECT_EQ(got.get_future().get(), 1);
  EXPECT_EQ(second.stop(), Driver::StopResult::Stopped);
  EXPECT_EQ(runtime().late_runs(), late_before);
}

TEST(Runtime, DroppedDriverEndsItsThread) {
  // Nothing to observe but that neither the drop nor a later waiter hangs.
  { Driver driver; }
  EXPECT_EQ(spawn([]() -> awaitable<int> { co_return 3; }()).join(), 3);
}

TEST(Runtime, DriverDebugText) {
  Driver driver;
  EXPECT_EQ(driver.debug(), "Driver(UnboundedSender { .. }, Some(JoinHandle { .. }))");
  driver.stop();
  EXPECT_EQ(driver.debug(), "Driver(UnboundedSender { .. }, None)");
}

TEST(Task, AbortDropsHeldOneShotAndReceiverSeesIt) {
  auto [reply_tx, reply_rx] = oneshot<int>();
  auto [never_tx, never_rx] = unbounded_channel<int>();
  std::promise<void> parked;
  auto task = spawn([](OneShotSender<int> reply, Receiver<int> never,
                       std::promise<void>& parked) -> awaitable<void> {
    parked.set_value();
    co_await never.recv();  // waits for good
    reply.send(1);
  }(std::move(reply_tx), std::move(never_rx), parked));

  Driver driver;
  parked.get_future().wait();
  task.abort();
  try {
    task.join();
    ADD_FAILURE() << "an aborted task has no result";
  } catch (const JoinError& e) {
    EXPECT_TRUE(e.is_cancelled());
    EXPECT_STREQ(e.what(), "task was cancelled");
  }
  auto seen = spawn([](OneShotReceiver<int> rx) -> awaitable<bool> {
    co_return !(co_await rx.recv()).has_value();
  }(std::move(reply_rx)));
  EXPECT_TRUE(seen.join());
  driver.stop();
}

// A task whose sources are always ready never has to wait, yet it must not
// keep the runtime to itself: other tasks still run, and an abort still lands.
TEST(Task, ConsumerThatNeverWaitsStillLetsOthersRunAndCanBeAborted) {
  struct Case {
    const char* name;
    awaitable<void> (*consume)(Receiver<int>, Receiver<int>);
  };
  const Case cases[] = {
      {"recv", [](Receiver<int> rx, Receiver<int>) -> awaitable<void> {
         for (;;) co_await rx.recv();
       }},
      {"select", [](Receiver<int> rx, Receiver<int> other) -> awaitable<void> {
         for (;;) co_await select_random(rx, other);
       }},
  };
  Driver driver;
  for (const auto& c : cases) {
    auto [tx, rx] = unbounded_channel<int>();
    auto [other_tx, other_rx] = unbounded_channel<int>();
    std::atomic<bool> flooding{true};
    // The sender outlives the consumer: a closed channel would be ready for good too.
    std::thread flood([&flooding, &tx = tx] {
      for (int i = 0; flooding; ++i) tx.send(i);
    });
    auto consumer = spawn(c.consume(std::move(rx), std::move(other_rx)));
    std::this_thread::sleep_for(5ms);  // let the consumer fall behind

    std::promise<void> ran;
    spawn([](std::promise<void>& ran) -> awaitable<void> {
      ran.set_value();
      co_return;
    }(ran));
    bool others_ran = ran.get_future().wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(others_ran) << c.name << ": the consumer kept the runtime to itself";
    consumer.abort();
    if (!others_ran) flooding = false;  // let it drain so the test can end
    EXPECT_THROW(consumer.join(), JoinError) << c.name;
    flooding = false;
    flood.join();
  }
  EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
}

TEST(Task, TasksThatWakeEachOtherForGoodLeaveRoomForTimersAndOthers) {
  // Wakes between tasks on the runtime run together in one turn of its queue; a chain
  // of them that never ends must still let a timer fire, a new task run and an abort land.
  Driver driver;
  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  auto bounce = [](std::shared_ptr<Notify> mine, std::shared_ptr<Notify> other) -> awaitable<void> {
    for (;;) {
      co_await mine->notified();
      other->notify_one();
    }
  };
  auto a = spawn(bounce(ping, pong));
  auto b = spawn(bounce(pong, ping));
  ping->notify_one();

  std::promise<void> fired;
  spawn([](std::promise<void>& fired) -> awaitable<void> {
    co_await velmar::testing::sleep_for(1ms);
    fired.set_value();
  }(fired));
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready) << "the timer never fired";
  std::promise<void> ran;
  spawn([](std::promise<void>& ran) -> awaitable<void> {
    ran.set_value();
    co_return;
  }(ran));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "a new task never ran";
  a.abort();
  b.abort();
  EXPECT_THROW(a.join(), JoinError);
  EXPECT_THROW(b.join(), JoinError);
  EXPECT_EQ(driver.stop(), Driver::StopResult::Stopped);
}

TEST(Task, AbortedBeforeItRunsNeverRuns) {
  std::atomic<bool> ran{false};
  auto task = spawn([](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  task.abort();
  EXPECT_THROW(task.join(), JoinError);
  EXPECT_FALSE(ran.load());
}

TEST(Task, AbortAfterFinishKeepsResult) {
  auto task = spawn([]() -> awaitable<int> { co_return 9; }());
  EXPECT_EQ(task.join(), 9);
  task.abort();
  EXPECT_TRUE(task.is_finished());
}

TEST(Task, FailureBecomesJoinError) {
  auto task = spawn([]() -> awaitable<int> {
    co_await yield_once();
    throw std::runtime_error("boom");
  }());
  try {
    task.join();
    ADD_FAILURE();
  } catch (const JoinError& e) {
    EXPECT_FALSE(e.is_cancelled());
    EXPECT_STREQ(e.what(), "task failed: boom");
  }
}

TEST(Task, AwaitedFromAnotherTask) {
  auto inner = spawn([]() -> awaitable<std::string> {
    co_await yield_once();
    co_return "inner";
  }());
  auto outer = spawn([](Task<std::string> inner) -> awaitable<std::string> {
    // Blocking on a task from inside one would stall the runtime.
    try {
      inner.join();
      ADD_FAILURE() << "join inside a task must refuse";
    } catch (const std::logic_error&) {
    }
    co_return co_await inner.wait() + "+outer";
  }(inner));
  EXPECT_EQ(outer.join(), "inner+outer");
}

TEST(Task, SpawnInsideTaskDoesNotRunInline) {
  auto task = spawn([]() -> awaitable<bool> {
    std::atomic<bool> child_ran{false};
    auto child = spawn([](std::atomic<bool>& ran) -> awaitable<void> {
      ran = true;
      co_return;
    }(child_ran));
    bool ran_inline = child_ran.load();
    co_await child.wait();
    co_return !ran_inline && child_ran.load();
  }());
  EXPECT_TRUE(task.join());
}

}  // namespace
}  // namespace velmar::runtime
