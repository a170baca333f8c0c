// Watched values, the asynchronous mutex, Notify and select.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/coroutines.hpp"
#include "runtime/watch.hpp"

namespace velmar::runtime {
namespace {

using asio::awaitable;

using velmar::testing::yield_once;

TEST(WaitQueue, StaysAsLongAsItsWaitersWhenItNeverEmpties) {
  // Waiters that keep handing on to each other: one is always parked while another
  // comes and the oldest is taken. They go first in, first out, and the queue's storage
  // follows the waiters, not the hand-overs.
  struct Op final : detail::ParkedOp {
    int id;
    explicit Op(int i) : id(i) {}
    void complete(std::error_code) override {}
  };
  detail::WaitQueue queue;
  // The id goes in with each waiter so that the order in which waiters come out can be checked.
  auto park = [&](int id) {
    auto node = std::make_shared<detail::WaitNode>();
    node->op = std::make_unique<Op>(id);
    queue.push(std::move(node));
  };
  // This first waiter keeps the queue from emptying: turn 1 parks 1 behind 0 and takes 0, turn 2
  // parks 2 behind 1 and takes 1, and after the last turn 10000 is still parked.
  park(0);
  for (int i = 1; i <= 10000; ++i) {
    park(i);
    auto taken = queue.take_one();
    // Fatal on failure, because the next line dereferences the operation.
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(static_cast<Op&>(*taken).id, i - 1);
  }
  EXPECT_FALSE(queue.empty());
  // No more than two waiters are parked at any moment, so 4 leaves some slack, while storage that
  // kept a slot for every hand-over would have grown to 10001.
  EXPECT_LE(queue.slots(), 4u);
}

TEST(Watch, SetFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = watch_channel<std::string>("a");
  auto second = tx.subscribe();
  // The receiver that came with the channel counts as well as the subscribed one.
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_TRUE(tx.set("b"));
  EXPECT_EQ(rx.get(), "b");
  EXPECT_EQ(*second.borrow(), "b");

  // A structured binding lives until the scope ends, so assigning an empty receiver is how the
  // test drops this one early.
  rx = WatchReceiver<std::string>();
  EXPECT_EQ(tx.receiver_count(), 1u);
  // The last receiver is dropped on another thread, and the join makes sure that has happened
  // before the count is read.
  std::thread([r = std::move(second)]() mutable { r = WatchReceiver<std::string>(); }).join();
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.set("c"));
  EXPECT_EQ(tx.get(), "b") << "a failed set leaves the value as it was";
}

TEST(Watch, ReceiverKeepsLastValueAfterSenderGoes) {
  auto [tx, rx] = watch_channel<int>(1);
  // Copied before the set, so reading 2 from it later shows that a copy follows the channel and is
  // no snapshot of the value 1.
  auto copy = rx;
  tx.set(2);
  tx = WatchSender<int>();
  EXPECT_EQ(rx.get(), 2);
  EXPECT_EQ(copy.get(), 2);
}

TEST(AsyncMutex, HeldAcrossSuspensionsAndHandedOn) {
  AsyncMutex<std::vector<int>> mutex;
  // The mutex is taken by reference and must outlive every holder; the joins below see to that.
  auto holder = [](AsyncMutex<std::vector<int>>& m, int id) -> awaitable<void> {
    auto guard = co_await m.lock();
    guard->push_back(id);
    for (int i = 0; i < 5; ++i) co_await yield_once();  // others run meanwhile
    guard->push_back(id);
  };
  auto a = spawn(holder(mutex, 1));
  auto b = spawn(holder(mutex, 2));
  auto c = spawn(holder(mutex, 3));
  a.join();
  b.join();
  c.join();
  // All three holders have ended and released their guards by now, so the lock must be free.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // The first star unwraps the result of try_lock, the second reaches the vector through the
  // guard.
  const auto& v = **guard;
  ASSERT_EQ(v.size(), 6u);
  // Each holder's two entries must be neighbours, as in 1 1 2 2 3 3; a holder let in during the
  // yields would give something like 1 2 1 and fail at the first pair. Which holder goes first is
  // not checked.
  for (std::size_t i = 0; i < v.size(); i += 2) EXPECT_EQ(v[i], v[i + 1]) << "no two holders at once";
  EXPECT_FALSE(mutex.try_lock()) << "held while the guard lives";
}

TEST(Notify, StoresOnePermitButNotifyWaitersStoresNone) {
  auto task = spawn([]() -> awaitable<bool> {
    Notify n;
    n.notify_one();
    n.notify_one();         // still one permit
    co_await n.notified();  // takes it
    n.notify_waiters();     // nobody waits: stores nothing
    bool notified_later = false;
    auto later = spawn([](Notify& n, bool& flag) -> awaitable<void> {
      // notify_waiters stores nothing, so it has to come after the outer task has parked; these
      // turns give that task time to get there.
      for (int i = 0; i < 5; ++i) co_await yield_once();
      flag = true;
      n.notify_waiters();  // wakes the waiter below
    }(n, notified_later));
    co_await n.notified();
    // The spawned task refers to n and the flag in this coroutine's frame, so it must finish
    // before the frame goes.
    co_await later.wait();
    co_return notified_later;
  }());
  EXPECT_TRUE(task.join()) << "the second wait ended before anyone notified";
}

TEST(Select, BiasedTakesFirstReadySourceInOrder) {
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<std::string>();
  // Sent in the opposite order to the select's arguments, so the result 0, 1 comes from the
  // argument order and not from which message arrived first.
  tx2.send("two");
  tx1.send(1);
  auto task = spawn([](Receiver<int> rx1, Receiver<std::string> rx2) -> awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> order;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await select_biased(rx1, rx2);
      order.push_back(r.index());
    }
    co_return order;
  }(std::move(rx1), std::move(rx2)));
  EXPECT_EQ(task.join(), (std::vector<std::size_t>{0, 1}));
}

TEST(Select, WakesOnSendFromAnotherThreadAndReportsClosing) {
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  std::atomic<int> handled{0};
  auto task = spawn([](Receiver<int> rx1, OneShotReceiver<int> reply,
                       std::atomic<int>& handled) -> awaitable<std::string> {
    std::string log;
    SelectMask mask;
    while (mask.any(2)) {
      auto r = co_await select_biased(mask, rx1, reply);
      if (r.index() == 0) {
        auto& v = std::get<0>(r);
        log += v ? "v" + std::to_string(*v) + " " : "closed0 ";
        // A closed channel stays ready for good, and as the first source it would be picked on
        // every turn if it were left enabled.
        if (!v) mask.disable(0);
      } else {
        auto& v = std::get<1>(r);
        log += v ? "r" + std::to_string(*v) + " " : "closed1 ";
        // A oneshot answers once, so it is spent whether it brought a value or closed.
        mask.disable(1);
      }
      // Counted only after the event is logged and the mask updated; the sending thread waits on
      // this number before its next step.
      ++handled;
    }
    co_return log;
  }(std::move(rx1), std::move(reply_rx), handled));

  // One event at a time, each sent while the task waits in its select.
  std::thread other([&, tx = std::move(tx1), reply = std::move(reply_tx)]() mutable {
    // Waits until n events are handled, then a little longer so that the task can get back into
    // its select; after(0) only sleeps.
    auto after = [&](int n) {
      while (handled.load() < n) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    after(0);
    tx.send(5);
    after(1);
    reply.send(9);
    after(2);
    // Dropping the sender closes the channel, which disables the last enabled source and ends the
    // task's loop.
    tx = UnboundedSender<int>();
  });
  EXPECT_EQ(task.join(), "v5 r9 closed0 ");
  other.join();
}

TEST(Select, RandomFavoursNoSource) {
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  // As many messages in each channel as there are picks, so neither can run dry even if it were
  // picked every time.
  for (int i = 0; i < 200; ++i) {
    tx1.send(i);
    tx2.send(i);
  }
  auto task = spawn([](Receiver<int> rx1, Receiver<int> rx2) -> awaitable<std::pair<int, int>> {
    std::pair<int, int> counts{0, 0};
    for (int i = 0; i < 200; ++i) {
      auto r = co_await select_random(rx1, rx2);
      (r.index() == 0 ? counts.first : counts.second)++;
    }
    co_return counts;
  }(std::move(rx1), std::move(rx2)));
  auto [first, second] = task.join();
  // Both always ready: a biased select would give 200 to 0.
  EXPECT_GT(first, 50);
  // Even odds give about 100 each with a standard deviation near 7, so chance alone practically
  // never falls to 50.
  EXPECT_GT(second, 50);
}

TEST(Select, AbortWhileWaitingUnregistersFromSources) {
  auto [tx, rx] = unbounded_channel<int>();
  // Shared with the test, so the receiver outlives the aborted task and can still be read
  // afterwards.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto task = spawn([](std::shared_ptr<Receiver<int>> rx) -> awaitable<void> {
    // The sender stays in the frame, so this source neither answers nor closes and the select has
    // to wait.
    auto [never_tx, never_rx] = oneshot<int>();
    co_await select_biased(*rx, never_rx);
  }(shared_rx));
  // Nobody drives until a join, and a task aborted before it starts never runs. Waiting for this
  // later task lets the first one reach its select.
  auto started = spawn(yield_once());
  started.join();
  task.abort();
  EXPECT_THROW(task.join(), JoinError);
  // The select's Notify is gone; a send must not touch it.
  EXPECT_TRUE(tx.send(1));
  // The message is still there: the aborted select took nothing from the channel.
  EXPECT_EQ(shared_rx->try_recv().value, 1);
}

// The named form: each source's own handler runs, and what it returns comes back, whether it
// answers at once or awaits; a source left out with on_if is not looked at.
TEST(Select, NamedFormRunsTheHandlerOfTheSourcePicked) {
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<std::string>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  tx1.send(1);
  tx2.send("two");
  reply_tx.send(3);
  // Closes the channel behind its one message, so rx1 yields 1 first and an empty optional after
  // that.
  tx1 = UnboundedSender<int>();
  auto task = spawn([](Receiver<int> rx1, Receiver<std::string> rx2,
                       OneShotReceiver<int> reply) -> awaitable<std::string> {
    std::string log;
    bool reply_open = true;
    bool rx1_open = true;
    // Turn by turn: reply gives r3 and is left out, rx1 gives a1, rx1 reports closing as a- and is
    // left out, and only then is rx2 reached for btwo.
    for (int i = 0; i < 4; ++i) {
      std::string got = co_await select_biased(
          on_if(reply_open, reply,
                [&](std::optional<int> v) {
                  reply_open = false;
                  return v ? "r" + std::to_string(*v) : std::string("r-");
                }),
          on_if(rx1_open, rx1,
                [&](std::optional<int> v) {
                  if (!v) rx1_open = false;
                  return v ? "a" + std::to_string(*v) : std::string("a-");
                }),
          on(rx2, [](auto v) -> awaitable<std::string> {
            // Suspends inside the handler, so the select must await it to the end before it can
            // return the string.
            co_await yield_once();
            co_return "b" + v.value_or("-");
          }));
      log += got + " ";
    }
    co_return log;
  }(std::move(rx1), std::move(rx2), std::move(reply_rx)));
  // In their order; each source left out once it is spent, so the last turn reaches rx2.
  EXPECT_EQ(task.join(), "r3 a1 a- btwo ");
}

TEST(Select, NamedRandomFormAndVoidHandlers) {
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  for (int i = 0; i < 200; ++i) {
    tx1.send(i);
    tx2.send(i);
  }
  auto task = spawn([](Receiver<int> rx1, Receiver<int> rx2) -> awaitable<std::pair<int, int>> {
    std::pair<int, int> counts{0, 0};
    for (int i = 0; i < 200; ++i) {
      // One plain handler and one coroutine, both without a result, so the counters are the only
      // trace of which one ran.
      co_await select_random(on(rx1, [&](auto) { ++counts.first; }),
                             on(rx2, [&](auto) -> awaitable<void> {
                               ++counts.second;
                               co_return;
                             }));
    }
    co_return counts;
  }(std::move(rx1), std::move(rx2)));
  auto [first, second] = task.join();
  // Exactly one handler ran on each turn; a skipped coroutine handler would leave the sum short.
  EXPECT_EQ(first + second, 200);
  EXPECT_GT(first, 50);
  EXPECT_GT(second, 50);
}

}  // namespace
}  // namespace velmar::runtime
