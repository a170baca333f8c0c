// The controller side: the shared receive loop and when a buffer controller answers by
// itself.
#include <gtest/gtest.h>

#include <deque>

#include "fake_replica.hpp"
#include "harness.hpp"

namespace velmar::testing {
namespace {

// A handle whose poll and try_recv answer from scripts.
struct Scripted {
  using Rx = int;
  // Pointers, so that every copy of the handle draws on the same scripts and counts into the same
  // counter, which the test owns and reads afterwards.
  std::deque<Result<void, ControllerError>>* polls;
  std::deque<Result<std::optional<int>, ControllerError>>* answers;
  int* calls;

  asio::awaitable<Result<void, ControllerError>> poll() const {
    ++*calls;
    // The script needs an entry for every call the loop makes, as front() on an empty deque is
    // undefined.
    auto r = polls->front();
    polls->pop_front();
    co_return r;
  }
  asio::awaitable<Result<std::optional<int>, ControllerError>> try_recv() const {
    auto r = answers->front();
    answers->pop_front();
    co_return r;
  }
  void clear_callback() const {}
};

TEST(RecvLoop, PollsAgainUntilAValueAndPassesTheFirstErrorOn) {
  using PollScript = std::deque<Result<void, ControllerError>>;
  using AnswerScript = std::deque<Result<std::optional<int>, ControllerError>>;
  // Exactly one of value and error is set in each case; the check below dereferences error
  // whenever value is empty.
  struct Case {
    const char* name;
    PollScript polls;
    AnswerScript answers;
    std::optional<int> value;
    std::optional<ControllerError> error;
    // Counts the rounds. In the first case the answers are nothing, nothing, 7, so the loop polls
    // three times. In the second the failed poll must end it before try_recv, whose script is
    // empty.
    int poll_calls;
  } cases[] = {
      {"nothing twice, then a value", {{}, {}, {}}, {std::optional<int>(), std::optional<int>(), std::optional<int>(7)}, 7,
       std::nullopt, 3},
      {"poll fails", {Err(ControllerError::Stopped)}, {}, std::nullopt, ControllerError::Stopped, 1},
      {"try_recv fails after nothing",
       {{}, {}},
       {std::optional<int>(), Err(ControllerError::Unfinished)},
       std::nullopt,
       ControllerError::Unfinished,
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Scripted handle{&c.polls, &c.answers, &calls};
    Result<int, ControllerError> got = run(recv_loop(handle));
    if (c.value) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
    }
    EXPECT_EQ(calls, c.poll_calls);
  }
}

TEST(BufferPoll, WaitsForTheFirstServerChangeThenCompletesAtOnceUntilAcknowledged) {
  Buffer b = start_buffer(std::make_unique<FakeReplica>());
  run([&]() -> asio::awaitable<void> {
    auto waiting = runtime::spawn(b.controller.poll());
    // Nothing has been delivered yet, so after settling this poll must still be waiting.
    co_await settle();
    EXPECT_FALSE(waiting.is_finished());
    b.deliver("I0:a");
    EXPECT_TRUE((co_await waiting.wait()).ok());
    // The update is neither taken nor acknowledged in this loop, so each new poll finds it pending
    // and completes.
    for (int i = 0; i < 3; ++i) {
      auto again = runtime::spawn(b.controller.poll());
      co_await settle(1);
      EXPECT_TRUE(again.is_finished());  // answered without the worker
    }
    // With the only change acknowledged nothing is pending, so the next poll waits again until
    // "I1:b" arrives.
    b.controller.ack({0});
    co_await settle();
    auto after_ack = runtime::spawn(b.controller.poll());
    co_await settle();
    EXPECT_FALSE(after_ack.is_finished());
    b.deliver("I1:b");
    EXPECT_TRUE((co_await after_ack.wait()).ok());
  }());
}

// Handles are cheap clones, so a request is often made on a clone that goes away before
// the request is answered (a copy inside a binding, a temporary). Each request must carry
// its own reference to the controller.
TEST(BufferRequests, OutliveTheCloneTheyWereMadeOn) {
  Buffer b = start_buffer(std::make_unique<FakeReplica>());
  auto on_a_clone = [&](auto request) {
    // On the heap, so that reset() destroys the clone at a known point, before the task is handed
    // back.
    auto clone = std::make_unique<BufferController>(b.controller);
    auto task = runtime::spawn(request(*clone));  // does not start before the clone is gone
    clone.reset();
    return task;
  };
  run([&]() -> asio::awaitable<void> {
    // Gives the buffer two characters, so "cd" delivered at position 2 lands at the end and is
    // reported as the change {2, 2, "cd"}.
    EXPECT_TRUE(b.controller.send({0, 0, "ab"}).ok());
    auto content = on_a_clone([](const BufferController& c) { return c.content(); });
    EXPECT_EQ(must(co_await content.wait()), "ab");

    auto polled = on_a_clone([](const BufferController& c) { return c.poll(); });
    auto received = on_a_clone([](const BufferController& c) { return c.recv(); });
    // Lets both requests reach the worker before the delivery, so that one change has to answer
    // the poll and the recv alike.
    co_await settle();
    b.deliver("I2:cd");
    EXPECT_TRUE((co_await polled.wait()).ok());
    auto update = co_await received.wait();
    CO_ASSERT_TRUE(update.ok());
    EXPECT_EQ(update->change, (TextChange{2, 2, "cd"}));

    // The recv above did not acknowledge its update, so try_recv hands out the same change again.
    auto again = on_a_clone([](const BufferController& c) { return c.try_recv(); });
    auto answer = co_await again.wait();
    CO_ASSERT_TRUE(answer.ok() && answer.value());
    EXPECT_EQ(answer.value()->change, (TextChange{2, 2, "cd"}));
  }());
}

}  // namespace
}  // namespace velmar::testing
