// Workspace join, its worker and its events, against a real velmar-test-server: the
// flows that need one. The worker's own handling of each event is tested in memory
// (worker_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cursor/controller.hpp"
#include "events.hpp"
#include "support/server_login.hpp"
#include "workspace/inner.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::answer_count;
using testing::eventually;
using testing::has_user;
using testing::in_tree;
using testing::lines_with;
using testing::log_in;
using testing::make_workspace;
using testing::must;
using testing::run;
using testing::take_events;
using testing::TestServerProcess;

// The workers take many turns for one event: give them more than the usual few.
constexpr int kWorkerTurns = 50;

// Adds nothing to ServerTest, which supplies the server_ that the tests log in to and command. The
// log outlives a single test, so each test joins under workspace names of its own, and searches by
// name find that test's lines alone.
class WorkspaceE2E : public testing::ServerTest {};

TEST_F(WorkspaceE2E, JoinLoadsTheServersUsersAndFileTree) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    Client bob = co_await log_in(server_, "bob");
    co_await make_workspace(alice, "join", "bob");
    Workspace mine = must(co_await alice.attach_workspace("join"));
    // Created in reverse name order, so the expected "a.txt", "b.txt" below shows that the listing
    // does not follow creation order. Both exist before bob attaches, so his tree has to come from
    // the join itself and not from later create events.
    must(co_await mine.create_buffer("b.txt"));
    must(co_await mine.create_buffer("a.txt"));

    Workspace theirs = must(co_await bob.attach_workspace("join"));
    EXPECT_EQ(theirs.id(), "join");
    EXPECT_EQ(theirs.search_buffers(std::nullopt), testing::texts("a.txt", "b.txt"));
    auto listed = must(co_await theirs.fetch_users());
    std::set<std::string> names;
    for (const auto& u : listed) names.insert(u.name);
    std::set<std::string> held;
    // Read after fetch_users, so this compares the reply with what the workspace now holds. Sets
    // of names make the order of either list irrelevant.
    for (const auto& u : theirs.user_list()) held.insert(u.name);
    EXPECT_EQ(held, names);
    EXPECT_TRUE(names.count("alice")) << "alice is present";
    // Compares the inner records themselves: the client must hand out the one that
    // attach_workspace returned, not a second one with equal contents.
    EXPECT_EQ(bob.get_workspace("join")->inner(), theirs.inner());
    EXPECT_EQ(bob.active_workspaces(), testing::texts("join"));

    const std::string text = debug_text(theirs);
    // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
    // test. The prefix stops just before the user's id, whose value the test does not fix.
    EXPECT_EQ(text.rfind("Workspace(WorkspaceInner { name: \"join\", current_user: User { id: ", 0), 0u) << text;
    const std::vector<std::string> fields = testing::texts(", cursor: CursorController(", ", buffers: ", ", services: Services { ",
                                             ", filetree: ", ", users: ", ", events: ", ", callback: ", ", poll_tx: ");
    for (const std::string& field : fields) {
      EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
    }
    EXPECT_EQ(text.find("bob-pw"), std::string::npos);
  }());
}

TEST_F(WorkspaceE2E, RefusedFetchLeavesItsContainerAsItWas) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    co_await make_workspace(alice, "refill");
    Workspace ws = must(co_await alice.attach_workspace("refill"));
    must(co_await ws.create_buffer("kept"));
    const auto users_before = ws.user_list();
    // With an empty list the comparison after the refused fetch would prove nothing. The CO_ form
    // is needed because gtest's own ASSERT macros use a plain return, which a coroutine may not
    // contain.
    CO_ASSERT_FALSE(users_before.empty());

    EXPECT_EQ(server_.command("hook ListUsers reject UNAVAILABLE busy"), "ok");
    EXPECT_FALSE((co_await ws.fetch_users()).ok());
    EXPECT_EQ(ws.user_list(), users_before);
    // A hook spends itself on one call: the fetch_buffers right after this is refused, while the
    // later one succeeds with no command in between to clear it.
    EXPECT_EQ(server_.command("hook ListBuffers reject UNAVAILABLE busy"), "ok");
    EXPECT_FALSE((co_await ws.fetch_buffers()).ok());
    EXPECT_EQ(ws.search_buffers(std::nullopt), testing::texts("kept"));

    // A successful reply replaces what was there by the server's list.
    ws.inner()->filetree.insert("stale");
    EXPECT_EQ(must(co_await ws.fetch_buffers()), testing::texts("kept"));
    EXPECT_EQ(ws.search_buffers(std::nullopt), testing::texts("kept"));
  }());
}

TEST_F(WorkspaceE2E, RefusedJoinLeavesNothingRunning) {
  // Each case's hooks, the refused step last; the later ones find the cursor stream open,
  // or already failed, ended or fed an empty cursor.
  const std::vector<std::vector<std::string>> cases = {
      {"Workspace/Attach reject PERMISSION_DENIED not you"},
      {"Cursor/Attach reject PERMISSION_DENIED not you"},
      {"ListUsers reject UNAVAILABLE busy"},
      {"ListBuffers reject UNAVAILABLE busy"},
      {"Cursor/Attach fail INTERNAL boom", "ListUsers reject UNAVAILABLE busy"},
      {"Cursor/Attach empty", "ListBuffers reject UNAVAILABLE busy"},
      {"Cursor/Attach end", "ListUsers reject UNAVAILABLE busy"},
  };
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    int n = 0;
    for (const std::vector<std::string>& hooks : cases) {
      // Label for failure messages. It joins the first and last hook, which is enough for cases of
      // one or two, as in "Cursor/Attach end + ListUsers reject UNAVAILABLE busy".
      const std::string hook = hooks.size() > 1 ? hooks.front() + " + " + hooks.back() : hooks.front();
      // The cases run as refused0 to refused6, so the log counts below concern one case at a time
      // and a leftover from one join cannot hide in the next.
      const std::string name = "refused" + std::to_string(n++);
      co_await make_workspace(alice, name);
      // Armed after the workspace is made and just before the join, so that the join is what meets
      // them.
      for (const std::string& h : hooks) EXPECT_EQ(server_.command("hook " + h), "ok");
      auto joined = co_await alice.attach_workspace(name);
      CO_ASSERT_FALSE(joined.ok());
      const std::string text = display_text(joined.error());
      // The status code differs from case to case, so the expected prefix ends before it.
      EXPECT_EQ(text.rfind("server rejected connection attempt: RemoteError(Status { code: ", 0), 0u) << text;
      EXPECT_TRUE(alice.active_workspaces().empty()) << hook;

      // Whatever worker started has stopped by now, not at some later event.
      const std::string span = "ws=\"" + name + "\"";
      // Equal counts fit both outcomes: 0 and 0 when the join failed before the worker started, 1
      // and 1 when it had to be stopped. There is no waiting here, so a worker still running when
      // attach_workspace returns fails the check.
      EXPECT_EQ(lines_with({span, "workspace worker starting"}).size(),
                lines_with({span, "workspace worker stopping"}).size())
          << hook;
      EXPECT_EQ(lines_with({span, "starting cursor worker"}).size(),
                lines_with({span, "stopping cursor worker"}).size())
          << hook;
      // And the server sees no stream left open.
      bool closed = co_await eventually([&] { return answer_count(server_, "streams") == 0; });
      EXPECT_TRUE(closed) << hook << ": " << server_.command("streams");
    }
  }());
}

TEST_F(WorkspaceE2E, EventsFromAnotherClientChangeTheWorkspace) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    Client bob = co_await log_in(server_, "bob");
    co_await make_workspace(alice, "ev", "bob");
    Workspace ws = must(co_await alice.attach_workspace("ev"));
    EXPECT_FALSE(has_user(ws, "bob"));

    // Held in an optional so that the test can drop bob's handle at a chosen point. Each change
    // from here on is awaited in alice's workspace before the next is made, which fixes the order
    // of the events checked at the end.
    std::optional<Workspace> other(must(co_await bob.attach_workspace("ev")));
    CO_ASSERT_TRUE(co_await eventually([&] { return has_user(ws, "bob"); }));

    must(co_await other->create_buffer("x.txt"));
    CO_ASSERT_TRUE(co_await eventually([&] { return in_tree(ws, "x.txt"); }));

    EXPECT_EQ(server_.command("rename ev x.txt y.txt"), "ok");
    CO_ASSERT_TRUE(co_await eventually([&] { return in_tree(ws, "y.txt"); }));
    // Needs no wait of its own: once the new name shows, the old one must already be gone.
    EXPECT_FALSE(in_tree(ws, "x.txt"));

    BufferController attached = must(co_await ws.attach_buffer("y.txt"));
    // Only a weak reference is kept, and the block below destroys the controller. The test then
    // holds no owner of the record, so its expiry after the delete shows that the workspace let go
    // of it too.
    std::weak_ptr<BufferControllerInner> attached_record = attached.inner();
    { auto gone = std::move(attached); }
    must(co_await other->delete_buffer("y.txt"));
    CO_ASSERT_TRUE(co_await eventually([&] { return !in_tree(ws, "y.txt"); }));
    EXPECT_FALSE(ws.get_buffer("y.txt").has_value());
    EXPECT_TRUE(co_await eventually([&] { return attached_record.expired(); }));

    // Leaving reports false while a handle is still out. Alice sees bob leave only after the reset
    // below drops that handle.
    EXPECT_FALSE(bob.leave_workspace("ev")) << "this test still holds bob's workspace";
    other.reset();
    CO_ASSERT_TRUE(co_await eventually([&] { return !has_user(ws, "bob"); }));

    // Oldest first, each variant as the editor sees it.
    auto events = co_await take_events(ws, 5);
    // "file y.txt" comes twice: first for the rename, which reports the new name, then for the
    // delete.
    EXPECT_EQ(events, testing::texts("join bob", "file x.txt", "file y.txt", "file y.txt", "leave bob"));
    // Nothing is left after those five, so alice's own join and her attaching of the buffer queued
    // no event.
    EXPECT_FALSE(must(co_await ws.try_recv()).has_value());
  }());
}

// What the worker does on its stream's end is the in-memory test's; this is the server's
// end of the call reaching it as one.
TEST_F(WorkspaceE2E, StreamEndStopsTheWorkerAndTheWorkspaceStillCallsTheServer) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    co_await make_workspace(alice, "ending");
    Workspace ws = must(co_await alice.attach_workspace("ending"));
    must(co_await ws.create_buffer("kept"));
    // This workspace's event: the log also holds the lines of earlier tests.
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return !lines_with({"ws=\"ending\"", "received workspace event: Create"}).empty(); }));
    // Started only after the Create event has come in, so that the poll meets the end of the
    // stream and not that event.
    auto waiting = runtime::spawn(ws.poll());
    // Gives the spawned poll time to reach the worker and be waiting there before the stream ends.
    co_await testing::settle(kWorkerTurns);
    // This join holds the only workspace stream open.
    EXPECT_EQ(server_.command("now Workspace/Attach end"), "ok 1");
    CO_ASSERT_TRUE(co_await eventually([&] { return waiting.is_finished(); }));
    auto polled = co_await waiting.wait();
    CO_ASSERT_FALSE(polled.ok());
    EXPECT_EQ(display_text(polled.error()), "worker stopped before completing requested operation");
    EXPECT_EQ(lines_with({"INFO", "velmar::workspace: leaving workspace ending"}).size(), 1u);

    // The workspace keeps what it knew and still calls the server.
    EXPECT_TRUE(in_tree(ws, "kept"));
    // must fails the test on an error, so this shows that a direct call works with the worker
    // gone.
    must(co_await ws.fetch_buffers());
  }());
}

TEST_F(WorkspaceE2E, DroppingTheLastHandleStopsBothWorkersAndLeaves) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    Client bob = co_await log_in(server_, "bob");
    co_await make_workspace(alice, "dropped", "bob");
    Workspace watcher = must(co_await bob.attach_workspace("dropped"));
    std::optional<Workspace> ws(must(co_await alice.attach_workspace("dropped")));
    CO_ASSERT_TRUE(co_await eventually([&] { return has_user(watcher, "alice"); }));
    // Two clients with a workspace stream and a cursor stream each: 2 x 2 = 4.
    EXPECT_EQ(answer_count(server_, "streams"), 4);

    // The first call returns false because ws is still held, yet it already removes the workspace
    // from the client, so the lookup finds nothing and the second call returns true.
    EXPECT_FALSE(alice.leave_workspace("dropped")) << "the test still holds it";
    EXPECT_FALSE(alice.get_workspace("dropped").has_value());
    EXPECT_TRUE(alice.leave_workspace("dropped")) << "not joined any more";
    // Drops the last handle; the worker notices through its closed pollers channel, with no event
    // from the server needed.
    ws.reset();

    const std::string span = "ws=\"dropped\"";
    CO_ASSERT_TRUE(co_await eventually([&] {
      return lines_with({span, "pollers channel closed: workspace has been dropped"}).size() == 1 &&
             lines_with({span, "workspace worker stopping"}).size() == 1 &&
             lines_with({span, "stopping cursor worker"}).size() == 1;
    }));
    EXPECT_TRUE(co_await eventually([&] { return !has_user(watcher, "alice"); }));
    // Alice's two streams are closed and bob's two remain, as watcher is still alive: 4 - 2 = 2.
    EXPECT_TRUE(co_await eventually([&] { return answer_count(server_, "streams") == 2; }));
  }());
}

}  // namespace
}  // namespace velmar
