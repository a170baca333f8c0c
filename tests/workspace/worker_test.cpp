// The workspace worker in memory: what each server event does to the participants, the
// file tree and the buffer map, what it queues and whom it wakes, and how the worker stops.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "harness.hpp"

namespace velmar::testing {
namespace {

// The worker and the pollers take a few turns for one event: give them more.
constexpr int kWorkerTurns = 50;

struct Fixture : ::testing::Test {
  // Workers of earlier tests finish first, so that their last lines are not taken for ours.
  void SetUp() override {
    run(settle(kWorkerTurns));
    captured_log().clear();
  }

  const User alice{Uuid::from_halves(0x0123456789abcdef, 0x1111), "alice"};
  const Uuid bob = Uuid::from_halves(0x0123456789abcdef, 0x2222);
  const Uuid stranger = Uuid::from_halves(0xfeedface, 0x3333);
};

std::set<std::string> names(const Workspace& ws) {
  std::set<std::string> out;
  for (const User& u : ws.user_list()) out.insert(u.name);
  return out;
}

std::size_t count_of(std::string_view message) {
  std::size_t n = 0;
  for (const std::string& m : workspace_worker_messages()) n += m == message;
  return n;
}

TEST_F(Fixture, EventsChangeTheRecordAndAreQueuedOldestFirst) {
  Joined j = start_workspace("team", alice);
  const Workspace& ws = j.w();
  std::vector<BufferEnds> ends;
  std::weak_ptr<BufferControllerInner> unheld_record;
  BufferController held = memory_buffer(alice.id, "kept.txt", ends);
  {
    BufferController unheld = memory_buffer(alice.id, "gone.txt", ends);
    unheld_record = unheld.inner();
    ws.inner()->buffers.insert("gone.txt", std::move(unheld));
  }
  ws.inner()->buffers.insert("kept.txt", held);
  ws.inner()->filetree.insert("gone.txt");
  ws.inner()->filetree.insert("kept.txt");

  run([&]() -> asio::awaitable<void> {
    j.deliver(join_event(bob, "bob"));
    j.deliver(join_event(bob, "robert"));           // the same id again: the new name wins
    j.deliver(leave_event(stranger, "nobody"));     // nobody of that id: changes nothing
    CO_ASSERT_TRUE(co_await eventually([&] { return !lines_with({"received workspace event: Leave"}).empty(); }));
    EXPECT_EQ(names(ws), std::set<std::string>{"robert"});

    j.deliver(create_event("a.txt"));
    j.deliver(rename_event("missing", "b.txt"));    // a before not in the tree: after still goes in
    j.deliver(rename_event("a.txt", "c.txt"));
    j.deliver(delete_event("gone.txt"));
    j.deliver(delete_event("kept.txt"));
    j.deliver(leave_event(bob, "robert"));
    auto events = co_await take_events(ws, 9);
    EXPECT_EQ(events, texts("join bob", "join robert", "leave nobody", "file a.txt", "file b.txt", "file c.txt",
                            "file gone.txt", "file kept.txt", "leave robert"));
    EXPECT_FALSE(must(co_await ws.try_recv()).has_value());

    EXPECT_TRUE(names(ws).empty());
    EXPECT_EQ(ws.search_buffers(std::nullopt), texts("b.txt", "c.txt"));
    EXPECT_FALSE(ws.get_buffer("gone.txt").has_value());
    EXPECT_FALSE(ws.get_buffer("kept.txt").has_value());
    EXPECT_TRUE(ws.active_buffers().empty());
    // The map's handle was the only one of "gone.txt": its worker ends. The one the
    // editor still holds keeps its worker.
    EXPECT_TRUE(co_await eventually([&] { return unheld_record.expired(); }));
    EXPECT_TRUE(held.send({0, 0, "x"}).ok());
    EXPECT_EQ(must(co_await held.content()), "x");
  }());
  EXPECT_EQ(count_of("received workspace event: Rename(FileRename { before: \"missing\", after: \"b.txt\" })"), 1u);
}

TEST_F(Fixture, PollersAreWokenByTheNextEvent) {
  Joined j = start_workspace("polls", alice);
  const Workspace& ws = j.w();
  run([&]() -> asio::awaitable<void> {
    // Two pollers, one event: both wake.
    auto p1 = runtime::spawn(ws.poll());
    auto p2 = runtime::spawn(ws.poll());
    co_await settle(kWorkerTurns);
    j.deliver(create_event("one"));
    CO_ASSERT_TRUE(co_await eventually([&] { return p1.is_finished() && p2.is_finished(); }));
    EXPECT_TRUE((co_await p1.wait()).ok());
    EXPECT_TRUE((co_await p2.wait()).ok());

    // One event is queued now; a poll made after it waits for the next one.
    auto late = runtime::spawn(ws.poll());
    co_await settle(kWorkerTurns);
    EXPECT_FALSE(late.is_finished());
    // A poll whose caller gave up leaves a dead waiter, reported once; the rest still wake.
    auto given_up = runtime::spawn(ws.poll());
    auto third = runtime::spawn(ws.poll());
    co_await settle(kWorkerTurns);
    given_up.abort();
    co_await settle(kWorkerTurns);
    j.deliver(create_event("two"));
    CO_ASSERT_TRUE(co_await eventually([&] { return late.is_finished() && third.is_finished(); }));
    EXPECT_TRUE((co_await late.wait()).ok());
    EXPECT_TRUE((co_await third.wait()).ok());
    EXPECT_EQ(lines_with({"ws=\"polls\"", "WARN", "poller dropped before completion: ()"}).size(), 1u);

    auto events = co_await take_events(ws, 2);
    EXPECT_EQ(events, texts("file one", "file two"));
    auto none = must(co_await ws.try_recv());
    EXPECT_FALSE(none.has_value());

    // recv waits for a new event and returns the oldest queued one.
    auto received = runtime::spawn(ws.recv());
    co_await settle(kWorkerTurns);
    j.deliver(create_event("three"));
    CO_ASSERT_TRUE(co_await eventually([&] { return received.is_finished(); }));
    EXPECT_EQ(show(must(co_await received.wait())), "file three");
  }());
}

TEST_F(Fixture, APollAskedForBeforeAnEventIsHandledIsWokenByIt) {
  // The worker's turn may find the poll's wake and the event waiting at once and take
  // either first; the poll was asked for before the event was handled, so it completes.
  Joined j = start_workspace("race", alice);
  const Workspace& ws = j.w();
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 32; ++i) {
      auto polled = runtime::spawn(ws.poll());  // the wake is queued at the call
      j.deliver(create_event("f" + std::to_string(i)));
      SCOPED_TRACE("round " + std::to_string(i));
      CO_ASSERT_TRUE(co_await eventually([&] { return polled.is_finished(); }, std::chrono::seconds(2)));
      EXPECT_TRUE((co_await polled.wait()).ok());
      auto events = co_await take_events(ws, 1);
      EXPECT_EQ(events, texts("file f" + std::to_string(i)));
    }
  }());
}

TEST_F(Fixture, EmptyEventIsLoggedAndNotQueued) {
  Joined j = start_workspace("hollow", alice);
  const Workspace& ws = j.w();
  run([&]() -> asio::awaitable<void> {
    auto waiting = runtime::spawn(ws.poll());
    co_await settle(kWorkerTurns);
    j.deliver(proto::WorkspaceEvent());
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return !lines_with({"WARN", "workspace hollow received empty event"}).empty(); }));
    co_await settle(kWorkerTurns);
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_FALSE(must(co_await ws.try_recv()).has_value());
    j.deliver(create_event("after"));
    CO_ASSERT_TRUE(co_await eventually([&] { return waiting.is_finished(); }));
    auto events = co_await take_events(ws, 1);
    EXPECT_EQ(events, texts("file after"));
  }());
}

TEST_F(Fixture, CallbackRunsWithAHandleOnTheWorkspaceUntilCleared) {
  Joined j = start_workspace("calls", alice);
  const Workspace& ws = j.w();
  run([&]() -> asio::awaitable<void> {
    auto seen = std::make_shared<std::vector<std::string>>();
    const WorkspaceInner* record = ws.inner().get();
    ws.callback(WorkspaceCallback([seen, record](Workspace handle) {
      seen->push_back(handle.inner().get() == record ? handle.id() : "another workspace");
    }));
    j.deliver(create_event("a"));
    CO_ASSERT_TRUE(co_await eventually([&] { return seen->size() == 1; }));
    ws.clear_callback();
    j.deliver(create_event("b"));
    CO_ASSERT_TRUE(co_await eventually([&] { return in_tree(ws, "b"); }));
    co_await settle(kWorkerTurns);
    EXPECT_EQ(*seen, texts("calls"));
  }());
}

// The stream's end or failure: the worker stops after one line, the waiting poll is
// unfinished, try_recv drains what is queued and then reports the stop, and the
// workspace keeps what it knew.
TEST_F(Fixture, StreamEndOrFailureStopsTheWorkerAfterItsQueuedEvents) {
  struct Case {
    const char* name;
    std::function<void(Joined&)> stop;
    std::vector<std::string> line;
  };
  const Case cases[] = {
      {"ending", [](Joined& j) { j.end(); }, texts("INFO", "velmar::workspace: leaving workspace ending")},
      {"failing", [](Joined& j) { j.fail(grpc::Status(grpc::StatusCode::INTERNAL, "it broke")); },
       texts("ERROR", "workspace 'failing' stream closed: Status { code: Internal, message: \"it broke\", details: [], metadata: {} }")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured_log().clear();
    Joined j = start_workspace(c.name, alice);
    const Workspace& ws = j.w();
    run([&]() -> asio::awaitable<void> {
      j.deliver(create_event("kept"));
      CO_ASSERT_TRUE(co_await eventually([&] { return !lines_with({"received workspace event: Create"}).empty(); }));
      auto waiting = runtime::spawn(ws.poll());
      co_await settle(kWorkerTurns);
      c.stop(j);
      CO_ASSERT_TRUE(co_await eventually([&] { return waiting.is_finished(); }));
      auto polled = co_await waiting.wait();
      CO_ASSERT_FALSE(polled.ok());
      EXPECT_EQ(display_text(polled.error()), "worker stopped before completing requested operation");
      EXPECT_EQ(lines_with({c.line[0], c.line[1]}).size(), 1u);
      const std::string span = "ws=\"" + std::string(c.name) + "\"";
      EXPECT_EQ(lines_with({span, "workspace worker stopping"}).size(), 1u);
      EXPECT_TRUE(co_await eventually([&] { return j.worker.is_finished(); }));

      auto first = must(co_await ws.try_recv());
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_EQ(show(*first), "file kept");
      auto after = co_await ws.try_recv();
      CO_ASSERT_FALSE(after.ok());
      EXPECT_EQ(display_text(after.error()), "worker is already stopped");
      auto late_poll = co_await ws.poll();
      CO_ASSERT_FALSE(late_poll.ok());
      EXPECT_EQ(display_text(late_poll.error()), "worker is already stopped");
      EXPECT_TRUE(in_tree(ws, "kept"));
    }());
  }
}

// The record gone: with the last handle (the pollers queue closes with it), or found gone
// when an event comes while the queue is still open. Either way the worker stops, a
// waiting poll is unfinished, and the stream's call is cancelled.
TEST_F(Fixture, LosingTheRecordStopsTheWorkerAndCancelsTheStream) {
  struct Case {
    const char* name;
    bool queue_stays_open;
    const char* line;
  };
  const Case cases[] = {
      {"dropped", false, "pollers channel closed: workspace has been dropped"},
      {"orphaned", true, "workspace worker clean exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured_log().clear();
    runtime::UnboundedSender<WorkspaceWake> spare;
    Joined j = start_workspace(c.name, alice, c.queue_stays_open ? &spare : nullptr);
    run([&]() -> asio::awaitable<void> {
      auto waiting = runtime::spawn(j.w().poll());
      co_await settle(kWorkerTurns);
      j.ws.reset();
      EXPECT_TRUE(j.record.expired()) << "the worker holds the record only weakly";
      if (c.queue_stays_open) {
        co_await settle(kWorkerTurns);
        EXPECT_FALSE(j.worker.is_finished()) << "an open queue alone keeps it waiting";
        j.deliver(create_event("late"));
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return j.worker.is_finished(); }));
      auto polled = co_await waiting.wait();
      CO_ASSERT_FALSE(polled.ok());
      EXPECT_EQ(display_text(polled.error()), "worker stopped before completing requested operation");
      const std::string span = "ws=\"" + std::string(c.name) + "\"";
      EXPECT_EQ(lines_with({span, c.line}).size(), 1u);
      EXPECT_EQ(lines_with({span, "workspace worker stopping"}).size(), 1u);
      EXPECT_TRUE(lines_with({"received workspace event"}).empty());
      EXPECT_TRUE(j.server.is_closed());
    }());
  }
}

// Nobody left to take the events (the queue's receiver is gone) while the workspace
// lives: the worker says so and goes on applying events and waking pollers.
TEST_F(Fixture, EventNobodyCanReceiveStillChangesTheRecordAndWakesPollers) {
  Joined j = start_workspace("unread", alice);
  const Workspace& ws = j.w();
  run([&]() -> asio::awaitable<void> {
    {
      auto events = co_await ws.inner()->events.lock();
      *events = runtime::Receiver<Event>();
    }
    auto waiting = runtime::spawn(ws.poll());
    co_await settle(kWorkerTurns);
    j.deliver(create_event("unread.txt"));
    CO_ASSERT_TRUE(co_await eventually([&] { return waiting.is_finished(); }));
    EXPECT_TRUE((co_await waiting.wait()).ok());
    EXPECT_TRUE(in_tree(ws, "unread.txt"));
    EXPECT_EQ(lines_with({"WARN", "no active controller to receive workspace event"}).size(), 1u);
    EXPECT_FALSE(j.worker.is_finished());
  }());
}

}  // namespace
}  // namespace velmar::testing
