// The cursor controller and its worker: what goes out, what comes in and under which
// name, what is logged, and when the worker stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace velmar::testing {
namespace {

// The three ids the tests share. SetUp() runs once per test, so a test that loops over several
// rounds has to settle and clear the log again itself.
struct Fixture : ::testing::Test {
  // Workers of earlier tests finish first, so that their last lines are not taken for ours.
  void SetUp() override {
    run(settle());
    captured_log().clear();
  }

  // alice and bob share their high half and differ just in the low one, so a lookup that went by
  // the high half alone would mix them up.
  const Uuid alice = Uuid::from_halves(0x0123456789abcdef, 0x1111);
  const Uuid bob = Uuid::from_halves(0x0123456789abcdef, 0x2222);
  // Never put into the map by start(), so a cursor from this id has no name to come out under.
  const Uuid stranger = Uuid::from_halves(0xfeedface, 0x3333);

  // The users go in after the worker has been spawned. That works because the worker's lookup
  // holds the same shared map and does not take a copy of it.
  Cursors start() {
    Cursors c = start_cursors();
    c.users->insert(alice, User{alice, "alice"});
    c.users->insert(bob, User{bob, "bob"});
    return c;
  }
};

// The argument order is that of Selection itself: start row, start column, end row, end column,
// then the buffer.
Selection sel(std::int32_t sr, std::int32_t sc, std::int32_t er, std::int32_t ec,
              std::string buffer = "main.c") {
  return Selection{sr, sc, er, ec, std::move(buffer)};
}

// Not an aggregate initialiser inside the coroutines below: g++ 12 destroys the
// temporaries of one twice there.
Cursor cursor_of(std::string user, Selection s) {
  Cursor c;
  c.user = std::move(user);
  c.sel = std::move(s);
  return c;
}

// Matches whole lines, not parts of them: a line with anything before or after the wanted text
// does not count.
bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The lesser end goes out first, with rows compared before columns. The ends swap as whole pairs:
// (5, 1) to (3, 9) goes out as (3, 9) to (5, 1), while sorting rows and columns separately would
// give (3, 1) to (5, 9).
TEST_F(Fixture, SelectionsGoOutOrderedFieldByField) {
  struct Case {
    const char* name;
    Selection given;
    Selection sent;
  } cases[] = {
      {"end before start on the same row", sel(2, 5, 2, 3), sel(2, 3, 2, 5)},
      {"end on an earlier row", sel(5, 1, 3, 9), sel(3, 9, 5, 1)},
      {"equal ends", sel(4, 4, 4, 4), sel(4, 4, 4, 4)},
      {"already in order", sel(1, 8, 3, 0), sel(1, 8, 3, 0)},
      {"negative columns", sel(-1, -5, -1, -7), sel(-1, -7, -1, -5)},
      {"negative row ends first", sel(0, 0, -3, 2), sel(-3, 2, 0, 0)},
      {"negative start already first", sel(-3, 0, 2, -1), sel(-3, 0, 2, -1)},
      {"extremes", sel(INT32_MAX, 0, INT32_MIN, 1), sel(INT32_MIN, 1, INT32_MAX, 0)},
  };
  Cursors cur = start();
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Selection given = c.given;
      // Each case gets a path of its own, so a position left over from an earlier case would fail
      // the path check below.
      given.buffer = std::string("dir/") + c.name;
      EXPECT_TRUE(cur.c().send(given).ok());
      // send() has only handed the selection to the worker; waiting here is what lets the worker
      // order it and pass it on before the values are read.
      std::optional<proto::CursorPosition> out = co_await cur.sent.recv();
      CO_ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->buffer().path(), given.buffer) << "the buffer is never touched";
      EXPECT_EQ(out->start().row(), c.sent.start_row);
      EXPECT_EQ(out->start().col(), c.sent.start_col);
      EXPECT_EQ(out->end().row(), c.sent.end_row);
      EXPECT_EQ(out->end().col(), c.sent.end_col);
      // A getter gives 0 both for a field left out and for a written zero, so the comparisons
      // above cannot tell these apart and presence is checked on its own.
      EXPECT_TRUE(out->start().has_row() && out->start().has_col() && out->end().has_row() &&
                  out->end().has_col())
          << "zeros are written too";
    }
  }());
  EXPECT_TRUE(has(cursor_worker_messages(), "received cursor from editor"));
}

// A position larger than a service takes would end the stream for every later one.
TEST_F(Fixture, ASelectionTooLargeToSendIsRefusedAndTheNextOneGoesOut) {
  Cursors cur = start();
  run([&]() -> asio::awaitable<void> {
    // Just within the limit once the message's own framing is counted, and just past it.
    std::string fits(network::kMaxMessageBytes - 64, 'n');
    // The path alone fills the whole limit, so whatever the other fields add takes the message
    // past it.
    std::string over(network::kMaxMessageBytes, 'n');
    EXPECT_TRUE(cur.c().send(sel(0, 0, 0, 1, fits)).ok());
    std::optional<proto::CursorPosition> first = co_await cur.sent.recv();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->buffer().path().size(), fits.size());
    // The refusal comes from send() itself, before anything reaches the worker, so the caller
    // learns of it at once.
    auto refused = cur.c().send(sel(0, 0, 0, 1, over));
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ControllerError::TooLarge);
    EXPECT_EQ(display_text(refused.error()),
              "too large to send: its message would exceed the 4194304 bytes a service takes");
    EXPECT_TRUE(cur.c().send(sel(1, 2, 3, 4)).ok());
    std::optional<proto::CursorPosition> next = co_await cur.sent.recv();
    CO_ASSERT_TRUE(next.has_value());
    // The very next message is the small one, which shows that nothing of the refused selection
    // was sent in between.
    EXPECT_EQ(next->buffer().path(), "main.c");
  }());
}

// The buffers "a" to "d" mark the order of arrival, so that each answer can be traced back to its
// delivery.
TEST_F(Fixture, TryRecvAnswersAtOnceAndRecvWaitsForANewCursor) {
  Cursors cur = start();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(must(co_await cur.c().try_recv()), std::nullopt) << "nothing queued";
    cur.deliver(alice, sel(1, 1, 1, 2, "a"));
    cur.deliver(bob, sel(2, 1, 2, 2, "b"));
    cur.deliver(alice, sel(3, 1, 3, 2, "c"));
    // All three must be in the worker's hands before recv() is called below. One still on its way
    // would count as a new arrival and end the wait early.
    co_await settle();
  }());

  // Three are queued, yet recv waits for a fourth to arrive, then answers the first.
  auto recv = runtime::spawn(cur.c().recv());
  // Gives the spawned recv() time to place its request; without this, an unfinished task could
  // merely be one that has not begun.
  run(settle());
  EXPECT_FALSE(recv.is_finished());
  cur.deliver(bob, sel(4, 1, 4, 2, "d"));
  // The arrival of "d" ends the wait, but the answer is the oldest cursor held, "a". That leaves
  // "b", "c" and "d" for the calls below.
  Cursor first = must(recv.join());
  EXPECT_EQ(first, cursor_of("alice", sel(1, 1, 1, 2, "a")));

  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("bob", sel(2, 1, 2, 2, "b")));
    EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("alice", sel(3, 1, 3, 2, "c")));
    EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("bob", sel(4, 1, 4, 2, "d")));
    EXPECT_EQ(must(co_await cur.c().try_recv()), std::nullopt);
  }());
}

TEST_F(Fixture, UnknownUsersCursorIsDroppedAndNamesAreTakenWhenTheCursorIs) {
  Cursors cur = start();
  // Delivered before being entered in the map, to show that the name is looked up late.
  const Uuid carol = Uuid::from_halves(7, 7);
  run([&]() -> asio::awaitable<void> {
    cur.deliver(stranger, sel(1, 0, 1, 0));
    cur.deliver(alice, sel(2, 0, 2, 0));
    cur.deliver(carol, sel(3, 0, 3, 0));  // not yet a participant
    cur.deliver(bob, sel(4, 0, 4, 0));
    co_await settle();
    // The map as it stands when the cursor is taken counts, not as it was on arrival.
    cur.users->insert(carol, User{carol, "carol"});
    cur.users->insert(alice, User{alice, "alice2"});
    cur.users->remove(bob);

    // One call uses up one cursor even when its user is unknown: it answers with nothing and does
    // not go on to the next one. An empty answer therefore does not prove that the queue is empty.
    EXPECT_EQ(must(co_await cur.c().try_recv()), std::nullopt) << "the stranger's cursor";
    EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("alice2", sel(2, 0, 2, 0)))
        << "the stranger's cursor is gone, the next one comes out";
    EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("carol", sel(3, 0, 3, 0)));
    EXPECT_EQ(must(co_await cur.c().try_recv()), std::nullopt) << "bob has left";
    EXPECT_EQ(must(co_await cur.c().try_recv()), std::nullopt) << "nothing left";
  }());
  auto warnings = cursor_worker_messages();
  // The id is written as two zero-padded halves: 0xfeedface becomes 00000000-feed-face and 0x3333
  // becomes 0000-000000003333.
  EXPECT_EQ(count(warnings, "received cursor for unknown user 00000000-feed-face-0000-000000003333"), 1u);
  EXPECT_EQ(count(warnings, "received cursor for unknown user 01234567-89ab-cdef-0000-000000002222"), 1u);
  // Two in all, for the stranger and for bob. Carol was entered in time, and asking an empty queue
  // is no reason to warn.
  EXPECT_EQ(log_lines_with("WARN").size(), 2u);
  // Inside the worker's span and the request's.
  EXPECT_EQ(log_lines_with(" WARN work{ws=\"team\"}:handle_recv: velmar::cursor::worker: received cursor for unknown").size(),
            2u);
}

TEST_F(Fixture, PollWakesOnTheNextCursorThenTheCallbackRuns) {
  Cursors cur = start();
  std::vector<std::string> calls;
  cur.c().callback(CursorCallback([&](CursorController c) {
    calls.push_back("first " + c.workspace_id());
  }));
  // Registering again replaces the earlier callback, so the first one must never run.
  cur.c().callback(CursorCallback([&](CursorController c) {
    EXPECT_EQ(c.inner(), cur.c().inner()) << "a handle of the same controller";
    calls.push_back("second " + c.workspace_id());
  }));
  run([&]() -> asio::awaitable<void> {
    cur.deliver(alice, sel(1, 0, 1, 0));
    co_await settle();
  }());
  // "team" is the workspace id that start_cursors() gives the worker.
  EXPECT_EQ(calls, (std::vector<std::string>{"second team"}));

  // A cursor already held does not complete a poll; the next arrival does.
  auto poll = runtime::spawn(cur.c().poll());
  // Alice's cursor was never taken and is still held, so a poll that looked at the queue would
  // finish here.
  run(settle());
  EXPECT_FALSE(poll.is_finished());
  cur.deliver(bob, sel(2, 0, 2, 0));
  EXPECT_TRUE(poll.join().ok());
  EXPECT_EQ(calls.size(), 2u);

  // Cleared before the third delivery, which is still received but runs nothing.
  cur.c().clear_callback();
  run([&]() -> asio::awaitable<void> {
    cur.deliver(bob, sel(3, 0, 3, 0));
    co_await settle();
  }());
  EXPECT_EQ(calls.size(), 2u) << "no callback after clear_callback";
  auto lines = cursor_worker_messages();
  // Three arrivals against two callback runs, the difference being the cursor that came after
  // clear_callback().
  EXPECT_EQ(count(lines, "received cursor from server"), 3u);
  EXPECT_EQ(count(lines, "running cursor callback"), 2u);
  EXPECT_TRUE(log_lines_with("ERROR").empty());
  EXPECT_TRUE(log_lines_with("WARN").empty());
}

TEST_F(Fixture, AfterTheServerEndsSendsAreLoggedAndQueuedCursorsAnswered) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "stream failed" : "stream ended");
    // The second round starts with the first round's worker just released. Its late lines must be
    // in the log before the clear, or they would spoil the counts below.
    run(settle());
    captured_log().clear();
    Cursors cur = start();
    run([&]() -> asio::awaitable<void> {
      cur.deliver(alice, sel(1, 0, 1, 1));
      cur.deliver(bob, sel(2, 0, 2, 1));
      // Both cursors have to be held by the worker before the stream is over, since the point is
      // that they can still be taken afterwards.
      co_await settle();
      // The call is over: the server side ends and the request half stops taking positions.
      if (failed) {
        cur.fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
      } else {
        cur.end();
      }
      // Assigning an empty receiver drops the real one, so from here on the worker's attempts to
      // pass a position out fail.
      cur.sent = runtime::Receiver<proto::CursorPosition>();
      co_await settle();
      // Still a success: the worker is alive and accepts the selection. The failure comes later,
      // when it tries to pass the position on, and shows up only in the log, once per selection.
      EXPECT_TRUE(cur.c().send(sel(5, 5, 5, 6)).ok());
      EXPECT_TRUE(cur.c().send(sel(6, 5, 6, 6)).ok());
      EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("alice", sel(1, 0, 1, 1)));
      EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("bob", sel(2, 0, 2, 1)));
      EXPECT_EQ(must(co_await cur.c().try_recv()), std::nullopt);
    }());
    EXPECT_EQ(count(target_messages("velmar::ext"), "could not update cursor: SendError { .. }"), 2u);
    // The end of the server's stream does not stop the worker while cur still holds a controller.
    EXPECT_FALSE(has(cursor_worker_messages(), "stopping cursor worker"));
  }
}

// A requester or poller that went away is reported, with what it would have had, and the
// worker goes on.
TEST_F(Fixture, RequestersThatLeftAreReported) {
  Cursors cur = start();
  run([&]() -> asio::awaitable<void> {
    cur.deliver(alice, sel(1, 2, 3, 4, "x"));
    co_await settle();
    // Builds by hand the request that a caller places, with its answering end already dropped, as
    // if the caller had left while waiting.
    auto [reply, answer] = runtime::oneshot<std::optional<Cursor>>();
    { auto gone = std::move(answer); }
    // This channel is bounded, so its send is awaited; the poll channel below is unbounded and
    // takes the request at once.
    CO_ASSERT_TRUE(co_await cur.c().inner()->stream.send(std::move(reply)));
    auto [wake, woken] = runtime::oneshot<std::monostate>();
    { auto gone = std::move(woken); }
    CO_ASSERT_TRUE(cur.c().inner()->poll.send(std::move(wake)));
    co_await settle();
    // A new arrival is what makes the worker wake its pollers, and so find that this one is gone.
    cur.deliver(bob, sel(5, 0, 5, 0));
    co_await settle();
    // Alice's cursor was taken from the queue for the lost reply and is not put back, so bob's is
    // next.
    EXPECT_EQ(must(co_await cur.c().try_recv()), cursor_of("bob", sel(5, 0, 5, 0)));
  }());
  EXPECT_EQ(target_messages("velmar::ext"),
            (std::vector<std::string>{
                "client gave up receiving!: Some(Cursor { user: \"alice\", sel: Selection { start_row: 1, "
                "start_col: 2, end_row: 3, end_col: 4, buffer: \"x\" } })",
                "poller dropped before unblocking: ()"}));
}

// Every handle gone: the worker stops at once, also when only the server could still
// speak, and drops the server stream (which cancels the call).
TEST_F(Fixture, DroppingEveryHandleStopsTheWorkerWithinOneTurn) {
  for (bool server_ended : {false, true}) {
    SCOPED_TRACE(server_ended ? "server ended before" : "server still open");
    run(settle());
    captured_log().clear();
    Cursors cur = start();
    // A second handle to the same worker, to show that dropping one of two is not enough.
    CursorController other = cur.c();
    run([&]() -> asio::awaitable<void> {
      cur.deliver(alice, sel(1, 0, 1, 1));  // held, never taken
      if (server_ended) cur.fail(grpc::Status(grpc::StatusCode::CANCELLED, "x"));
      co_await settle();
    }());
    // The worker keeps its end of the stream while a handle lives, even in the round where the
    // stream has failed.
    EXPECT_FALSE(cur.server.is_closed());
    cur.controller.reset();
    run(settle(3));
    EXPECT_FALSE(has(cursor_worker_messages(), "stopping cursor worker")) << "a clone still lives";
    { auto last = std::move(other); }
    run(settle(3));
    auto lines = cursor_worker_messages();
    EXPECT_TRUE(has(lines, "stopping cursor worker"));
    ASSERT_FALSE(lines.empty());
    // Being the last line also shows that the worker logs nothing more after it decides to stop,
    // although a cursor is still held.
    EXPECT_EQ(lines.back(), "stopping cursor worker");
    EXPECT_TRUE(cur.server.is_closed()) << "the worker let go of the server stream";
  }
}

TEST_F(Fixture, RequestsAfterTheWorkerIsGoneFailAsStopped) {
  // A record whose worker ends has its receiving ends dropped; build one directly.
  auto [op_tx, op_rx] = runtime::unbounded_channel<Selection>();
  auto [stream_tx, stream_rx] = runtime::channel<runtime::OneShotSender<std::optional<Cursor>>>(1);
  auto [poll_tx, poll_rx] = runtime::unbounded_channel<runtime::OneShotSender<std::monostate>>();
  auto [cb_tx, cb_rx] = runtime::watch_channel<std::optional<CursorCallback>>(std::nullopt);
  { auto gone = std::make_tuple(std::move(op_rx), std::move(stream_rx), std::move(poll_rx), std::move(cb_rx)); }
  // The values follow the record's field order: op, stream, poll, callback, workspace id.
  CursorController c(std::make_shared<CursorControllerInner>(CursorControllerInner{
      std::move(op_tx), std::move(stream_tx), std::move(poll_tx), std::move(cb_tx), "team"}));
  captured_log();
  EXPECT_EQ(c.send(sel(0, 0, 0, 0)).error(), ControllerError::Stopped);
  EXPECT_EQ(run(c.try_recv()).error(), ControllerError::Stopped);
  EXPECT_EQ(run(c.recv()).error(), ControllerError::Stopped);
  // Neither result is looked at here; what the two calls do without a worker is read from the log.
  c.callback(CursorCallback([](CursorController) {}));
  c.clear_callback();
  EXPECT_EQ(target_messages("velmar::cursor::controller"),
            (std::vector<std::string>{"no active cursor worker to run registered callback!",
                                      "no active cursor worker to clear callback"}));
  EXPECT_EQ(log_lines_with("ERROR").size(), 1u);
}

TEST_F(Fixture, DebugTextShowsTheRecordInStructForm) {
  Cursors cur = start_cursors();
  // The channel ends print as opaque, so the text does not depend on what is queued; the workspace
  // id is the only value shown.
  EXPECT_EQ(debug_text(cur.c()),
            "CursorController(CursorControllerInner { op: UnboundedSender { .. }, stream: Sender { .. }, "
            "poll: UnboundedSender { .. }, callback: WatchSender { .. }, workspace_id: \"team\" })");
}

}  // namespace
}  // namespace velmar::testing
