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
  std::deque<Result<void, ControllerError>>* polls;
  std::deque<Result<std::optional<int>, ControllerError>>* answers;
  int* calls;

  asio::awaitable<Result<void, ControllerError>> poll() const {
    ++*calls;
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
  struct Case {
    const char* name;
    PollScript polls;
    AnswerScript answers;
    std::optional<int> value;
    std::optional<ControllerError> error;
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
    co_await settle();
    EXPECT_FALSE(waiting.is_finished());
    b.deliver("I0:a");
    EXPECT_TRUE((co_await waiting.wait()).ok());
    for (int i = 0; i < 3; ++i) {
      auto again = runtime::spawn(b.controller.poll());
      co_await settle(1);
      EXPECT_TRUE(again.is_finished());  // answered without the worker
    }
    b.controller.ack({0});
    co_await settle();
    auto after_ack = runtime::spawn(b.controller.poll());
    co_await settle();
    EXPECT_FALSE(after_ack.is_finished());
    b.deliver("I1:b");
    EXPECT_TRUE((co_await after_ack.wait()).ok());
  }());
}

}  // namespace
}  // namespace velmar::testing
