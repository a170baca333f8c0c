// Who handles the completions of the process's one grpc queue: the thread blocked on a
// task while it waits, otherwise the queue's own thread.
#include "network/io_queue.hpp"

#include <gtest/gtest.h>
#include <grpc/support/time.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "network/transport_log.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace velmar::network {
namespace {

using namespace std::chrono_literals;

// Fires into the queue after `delay`, notes the thread that handles it and sends on `tx`.
struct Timed final : IoOp {
  explicit Timed(runtime::UnboundedSender<std::thread::id> tx) : tx(std::move(tx)) {}
  void complete(bool) override { tx.send(std::this_thread::get_id()); }
  void arm(std::chrono::milliseconds delay) {
    alarm.Set(IoQueue::instance().queue(),
              gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(delay.count(), GPR_TIMESPAN)),
              IoQueue::tag(this));
  }
  runtime::UnboundedSender<std::thread::id> tx;
  grpc::Alarm alarm;
};

runtime::Task<std::thread::id> first_of(runtime::Receiver<std::thread::id> rx) {
  return runtime::spawn([](runtime::Receiver<std::thread::id> rx) -> asio::awaitable<std::thread::id> {
    co_return (co_await rx.recv()).value_or(std::thread::id());
  }(std::move(rx)));
}

TEST(IoQueue, TheThreadBlockedOnATaskHandlesTheCompletionItWaitsFor) {
  route_transport_logs();
  for (int round = 0; round < 3; ++round) {
    // Each round starts with the queue back with its own thread.
    std::this_thread::sleep_for(20ms);
    auto [tx, rx] = runtime::unbounded_channel<std::thread::id>();
    Timed op(std::move(tx));
    op.arm(200ms);  // time enough for this thread to take the queue over, even on a busy machine
    EXPECT_EQ(first_of(std::move(rx)).join(), std::this_thread::get_id()) << round;
  }
}

TEST(IoQueue, CompletionsComeWhileNoThreadIsBlocked) {
  // Right after a blocked thread has left the queue, and long after: the queue's own
  // thread takes the completion, with nobody driving the runtime.
  route_transport_logs();
  for (auto pause : {0ms, 30ms}) {
    {
      auto [tx, rx] = runtime::unbounded_channel<std::thread::id>();
      Timed op(std::move(tx));
      op.arm(1ms);
      (void)first_of(std::move(rx)).join();
    }
    std::this_thread::sleep_for(pause);
    auto [tx, rx] = runtime::unbounded_channel<std::thread::id>();
    Timed op(std::move(tx));
    op.arm(1ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<std::thread::id> handled;
    while (!handled && std::chrono::steady_clock::now() < deadline) {
      handled = rx.try_recv().value;
      if (!handled) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(handled.has_value()) << pause.count();
    EXPECT_NE(*handled, std::this_thread::get_id()) << pause.count();
  }
}

// How often every thread of this process but the calling one has gone to sleep so far.
long sleeps_of_other_threads() {
  const long self = static_cast<long>(syscall(SYS_gettid));
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::stol(entry->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  closedir(dir);
  return total;
}

TEST(IoQueue, OneLongWaitLeavesTheQueuesOwnThreadAsleep) {
  // While this thread waits in the queue for a completion 400 ms away, the queue's own
  // thread looks at it a few times and then sleeps until the wait ends: it is not woken
  // every half millisecond (that would be some 800 times).
  route_transport_logs();
  auto [tx, rx] = runtime::unbounded_channel<std::thread::id>();
  Timed op(std::move(tx));
  op.arm(1ms);
  (void)first_of(std::move(rx)).join();
  auto [tx2, rx2] = runtime::unbounded_channel<std::thread::id>();
  Timed late(std::move(tx2));
  const long before = sleeps_of_other_threads();
  late.arm(400ms);
  EXPECT_EQ(first_of(std::move(rx2)).join(), std::this_thread::get_id());
  EXPECT_LT(sleeps_of_other_threads() - before, 100);
}

}  // namespace
}  // namespace velmar::network
