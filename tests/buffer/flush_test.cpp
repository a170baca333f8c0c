// Flushes of buffer workers before the runtime stops being driven: the editor's queued
// changes go out although nothing drives the runtime while it sends; to Sent the worker
// goes on, to Ended it closes its stream in order and stops; a service that does not take
// them holds a flush for its limit, and a run of flushes for one limit only.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_replica.hpp"
#include "harness.hpp"
#include "runtime/flush.hpp"

namespace velmar::testing {
namespace {

using namespace std::chrono_literals;
using runtime::flush_all;
using runtime::FlushDepth;

struct Fixture : ::testing::Test {
  void SetUp() override { run(settle()); }

  Buffer start(std::size_t capacity = 256) { return start_buffer(std::make_unique<FakeReplica>(), capacity); }
};

// Everything sent so far, as one text.
std::string drain(Buffer& b) {
  std::string out;
  for (auto got = b.sent.try_recv(); got.value; got = b.sent.try_recv()) out += got.value->data();
  return out;
}

void send_letters(Buffer& b, std::size_t from, const std::string& letters) {
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const auto at = static_cast<std::uint32_t>(from + i);
    EXPECT_TRUE(b.controller.send({at, at, letters.substr(i, 1)}).ok());
  }
}

TEST_F(Fixture, ToSentEveryQueuedChangeGoesOutAndTheWorkerGoesOn) {
  Buffer b = start();
  send_letters(b, 0, "abcde");  // nothing drives the runtime meanwhile
  EXPECT_EQ(flush_all(FlushDepth::Sent), 0u);
  EXPECT_EQ(drain(b), "I0:a\nI1:b\nI2:c\nI3:d\nI4:e\n");
  run([&]() -> asio::awaitable<void> {
    send_letters(b, 5, "f");
    auto op = co_await b.sent.recv();
    CO_ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->data(), "I5:f\n");
    EXPECT_EQ(must(co_await b.controller.content()), "abcdef");
  }());
}

// A service that takes what comes until the half-close, then ends the call; gives what
// it took.
asio::awaitable<std::string> take_until_half_close(runtime::Receiver<proto::Operation> sent, ServerEnd server) {
  std::string got;
  for (auto op = co_await sent.recv(); op; op = co_await sent.recv()) got += op->data();
  server = ServerEnd();
  co_return got;
}

TEST_F(Fixture, ToEndedTheStreamHalfClosesAfterTheQueuedChangesAndTheWorkerStops) {
  Buffer b = start();
  send_letters(b, 0, "abc");
  auto service = runtime::spawn(take_until_half_close(std::move(b.sent), std::move(b.server)));
  EXPECT_EQ(flush_all(FlushDepth::Ended), 0u);
  EXPECT_EQ(service.join(), "I0:a\nI1:b\nI2:c\n");
  run(settle());
  EXPECT_EQ(b.controller.send({3, 3, "d"}).error(), ControllerError::Stopped);
  EXPECT_EQ(runtime::flushable_count(), 0u);
}

TEST_F(Fixture, AWorkerThatCannotSendHoldsOneFlushOnlyUntilItSendsAgain) {
  Buffer b = start(/*capacity=*/1);
  send_letters(b, 0, "ab");  // nobody takes them: the second waits for room
  EXPECT_EQ(flush_all(FlushDepth::Sent, 100ms), 1u);
  // Asked again but not waited for: a stop and then the close cost one limit together.
  EXPECT_EQ(flush_all(FlushDepth::Ended, 100ms), 0u);
  // Once the queue is read, the worker answers both requests (the last one ends it).
  auto service = runtime::spawn(take_until_half_close(std::move(b.sent), std::move(b.server)));
  EXPECT_EQ(service.join(), "I0:a\nI1:b\n");
  run(settle());
  EXPECT_EQ(runtime::flushable_count(), 0u);

  // A worker that answered is waited for again.
  Buffer c = start(/*capacity=*/1);
  send_letters(c, 0, "ab");
  EXPECT_EQ(flush_all(FlushDepth::Sent, 100ms), 1u);
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) (void)co_await c.sent.recv();
    co_await settle();  // the worker answers the request it held
  }());
  EXPECT_EQ(flush_all(FlushDepth::Sent, 2s), 0u);
  send_letters(c, 2, "cd");
  EXPECT_EQ(flush_all(FlushDepth::Sent, 100ms), 1u);
  c.server = ServerEnd();
  c.controller = BufferController({});
  run([&]() -> asio::awaitable<void> {
    while (co_await c.sent.recv()) {
    }
  }());
}

}  // namespace
}  // namespace velmar::testing
