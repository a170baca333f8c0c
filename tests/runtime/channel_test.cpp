/*
 * Exercises the queues and one-shot cells that carry values between plain threads and runtime
 * tasks: waking, closing, waiting for room and losing either end. A spawned task does not run
 * until some thread drives the runtime, and here that is the test thread inside join. The ends are
 * moved into coroutine parameters, so the task owns them and they close when it lets them go.
 * Assigning a default-constructed end drops the old one early. A receive loop ends only when the
 * last sender is gone, so tests that copy senders must also drop their own.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "support/coroutines.hpp"

namespace velmar::runtime {
namespace {

using asio::awaitable;

using velmar::testing::yield_once;

TEST(Channel, SendFromPlainThreadWakesWaitingTask) {
  auto [tx, rx] = unbounded_channel<std::string>();
  std::promise<void> parked;
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame. Captures would die with the temporary lambda before the task first runs.
  auto task = spawn([](Receiver<std::string> rx, std::promise<void>& parked) -> awaitable<std::string> {
    parked.set_value();
    auto v = co_await rx.recv();
    co_return v.value_or("closed");
  }(std::move(rx), parked));

  std::thread sender([tx = std::move(tx), f = parked.get_future()]() mutable {
    f.wait();
    // Give the task time to park for real, so the wake path is the one used.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(tx.send("hello"));
  });
  // This join drives the runtime, and only then does the task start and fulfil the promise.
  // Joining the sender first would hang, as it waits for that promise.
  EXPECT_EQ(task.join(), "hello");
  sender.join();
}

TEST(Channel, ClosesWhenLastSenderGoesAfterQueuedValues) {
  auto [tx, rx] = unbounded_channel<int>();
  auto copy = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(copy.send(2));
  // Drops one of two senders; the channel must stay open for the copy, and both queued values must
  // still come out in order.
  tx = UnboundedSender<int>();
  EXPECT_TRUE(rx.try_recv().value == 1);
  EXPECT_TRUE(rx.try_recv().value == 2);
  EXPECT_TRUE(rx.try_recv().empty()) << "one sender is left";
  copy = UnboundedSender<int>();

  // With the queue drained and no sender left, recv answers with an empty optional instead of
  // waiting.
  auto task = spawn([](Receiver<int> rx) -> awaitable<bool> {
    co_return !(co_await rx.recv()).has_value();
  }(std::move(rx)));
  EXPECT_TRUE(task.join());
}

// The queued payload is itself a one-shot sender, so its destruction can be seen from the other
// end as a closed reply.
TEST(Channel, DroppedReceiverFailsSendsAndDropsQueuedValues) {
  auto [tx, rx] = unbounded_channel<OneShotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(std::move(reply_tx)));
  EXPECT_FALSE(tx.is_closed());
  rx = Receiver<OneShotSender<int>>();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(OneShotSender<int>()));
  // The queued one-shot sender went with the receiver.
  auto r = reply_rx.try_recv();
  EXPECT_TRUE(r.closed);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(1);
  auto [progress_tx, progress_rx] = unbounded_channel<int>();
  auto producer = spawn([](Sender<int> tx, UnboundedSender<int> progress) -> awaitable<void> {
    co_await tx.send(1);
    progress.send(1);
    co_await tx.send(2);  // full until the consumer takes 1
    progress.send(2);
  }(std::move(tx), std::move(progress_tx)));

  auto consumer = spawn([](Receiver<int> rx, Receiver<int> progress) -> awaitable<std::vector<int>> {
    std::vector<int> seen;
    seen.push_back(*co_await progress.recv());
    // Twenty turns are ample for the producer to finish its second send if the capacity of one did
    // not hold it back.
    for (int i = 0; i < 20; ++i) co_await yield_once();
    // Still blocked: the second send has not completed.
    EXPECT_TRUE(progress.try_recv().empty());
    seen.push_back(*co_await rx.recv());
    seen.push_back(*co_await progress.recv());
    seen.push_back(*co_await rx.recv());
    co_return seen;
  }(std::move(rx), std::move(progress_rx)));

  // In order: progress 1, value 1, progress 2, value 2. The second progress report can come only
  // after value 1 has left the queue.
  EXPECT_EQ(consumer.join(), (std::vector<int>{1, 1, 2, 2}));
  producer.join();
}

TEST(Channel, BoundedSendWaitingForRoomFailsWhenReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  // Shared ownership lets another task clear the receiver while this one is waiting in send.
  auto rx_holder = std::make_shared<Receiver<int>>(std::move(rx));
  auto task = spawn([](Sender<int> tx, std::shared_ptr<Receiver<int>> rx) -> awaitable<bool> {
    co_await tx.send(1);
    // A spawned task does not run inline, so the receiver is dropped once the send below has
    // suspended on the full queue. That send must then wake and return false.
    auto drop_later = spawn([](std::shared_ptr<Receiver<int>> rx) -> awaitable<void> {
      *rx = Receiver<int>();
      co_return;
    }(std::move(rx)));
    co_return co_await tx.send(2);
  }(std::move(tx), std::move(rx_holder)));
  EXPECT_FALSE(task.join());
}

TEST(Channel, ManySendersWaitingForRoomAllGetThrough) {
  auto [tx, rx] = channel<int>(1);
  std::vector<Task<void>> senders;
  for (int s = 0; s < 5; ++s) {
    senders.push_back(spawn([](Sender<int> tx, int s) -> awaitable<void> {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(co_await tx.send(s * 100 + i));
    }(tx, s)));
  }
  // Each task has its own copy. Were this one kept, the receiver would wait forever after the last
  // value.
  tx = Sender<int>();
  auto receiver = spawn([](Receiver<int> rx) -> awaitable<int> {
    int count = 0;
    while (co_await rx.recv()) {
      ++count;
      if (count % 3 == 0) co_await yield_once();  // let the queue fill up
    }
    co_return count;
  }(std::move(rx)));
  // Five senders with 20 values each.
  EXPECT_EQ(receiver.join(), 100);
  for (auto& t : senders) t.join();
}

TEST(Channel, ManyThreadsSendAllValuesArrive) {
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kThreads = 4, kPerThread = 500;
  auto task = spawn([](Receiver<int> rx) -> awaitable<long> {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }(std::move(rx)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tx = tx] {
      for (int i = 1; i <= kPerThread; ++i) tx.send(i);
    });
  }
  tx = UnboundedSender<int>();
  for (auto& t : threads) t.join();
  // Nobody drives before this join, so all 2000 values are already queued and the channel closed.
  // Each thread sends 1 to 500, which sums to 125250, and four of them give 501000.
  EXPECT_EQ(task.join(), long{kThreads} * kPerThread * (kPerThread + 1) / 2);
}

TEST(OneShot, DeliversOnceAndReportsDroppedSender) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(rx.try_recv().empty());
    EXPECT_TRUE(tx.send(7));
    EXPECT_FALSE(tx.send(8)) << "a sender is spent by its first send";
    EXPECT_EQ(rx.try_recv().value, 7);
    // Taking the value spends the receiver as well: it now reports closed, where before the send
    // it reported empty.
    EXPECT_TRUE(rx.try_recv().closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto task = spawn([](OneShotReceiver<int> rx) -> awaitable<bool> {
      co_return !(co_await rx.recv()).has_value();
    }(std::move(rx)));
    // The sender is dropped on another thread, and that thread is joined before the task is first
    // driven, so recv finds the cell already closed.
    std::thread([tx = std::move(tx)]() mutable { tx = OneShotSender<int>(); }).join();
    EXPECT_TRUE(task.join());
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx = OneShotReceiver<int>();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace velmar::runtime
