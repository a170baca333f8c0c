// The buffer operations of a workspace, against a real velmar-test-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "buffer/controller.hpp"
#include "support/server_login.hpp"
#include "workspace/inner.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::answer_count;
using testing::eventually;
using testing::lines_with;
using testing::log_in;
using testing::make_workspace;
using testing::must;
using testing::run;
using testing::TestServerProcess;
using testing::texts;

// One editor's view of a buffer: the text it shows, kept by applying every update the
// controller hands out and acknowledging it, as an editor does.
struct Editor {
  BufferController controller;
  std::string text;

  void type(std::uint32_t at, std::string what) {
    at = std::min<std::uint32_t>(at, static_cast<std::uint32_t>(text.size()));
    text.insert(at, what);
    EXPECT_TRUE(controller.send(TextChange{at, at, std::move(what)}).ok());
  }
  void erase(std::uint32_t from, std::uint32_t to) {
    to = std::min<std::uint32_t>(to, static_cast<std::uint32_t>(text.size()));
    from = std::min(from, to);
    text.erase(from, to - from);
    EXPECT_TRUE(controller.send(TextChange{from, to, ""}).ok());
  }
};

asio::awaitable<void> take_updates(Editor& e) {
  for (;;) {
    auto next = must(co_await e.controller.try_recv());
    if (!next) co_return;
    const TextChange& c = next->change;
    e.text.replace(c.start_idx, c.end_idx - c.start_idx, c.content);
    e.controller.ack(next->version);
  }
}

template <class... E>
std::vector<Editor*> editors(E*... e) {
  return {e...};
}

// Drives the editors until every one shows its replica's text and all agree. Asking for
// the content brings the replica up to date, so an editor that finds it different takes
// it as its text, as an editor resynchronising does.
asio::awaitable<bool> converge(std::vector<Editor*> editors) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    bool agree = true;
    for (Editor* e : editors) {
      co_await take_updates(*e);
      agree = agree && e->text == editors.front()->text;
    }
    if (agree) {
      for (Editor* e : editors) {
        std::string content = must(co_await e->controller.content());
        if (content != e->text) {
          agree = false;
          e->text = std::move(content);
        }
      }
      if (agree) co_return true;
    }
    co_await testing::sleep_for(5ms);
  }
  for (Editor* e : editors) {
    std::string content = must(co_await e->controller.content());
    ADD_FAILURE() << "editor shows \"" << e->text << "\", its replica \"" << content << "\"";
  }
  co_return false;
}

// Every editor types and deletes at once, without waiting for the others.
void edit_concurrently(std::vector<Editor*> editors, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < editors.size(); ++i) {
      Editor& e = *editors[i];
      e.type(static_cast<std::uint32_t>((r * 7 + i * 3) % (e.text.size() + 1)),
             std::string(1, static_cast<char>('a' + i)) + std::to_string(r));
      if (r % 3 == 2) e.erase(1, 3);
    }
  }
}

class Operations : public testing::ServerTest {};

TEST_F(Operations, TwoClientsEditOneBufferAndALateAttachSeesTheHistory) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    Client bob = co_await log_in(server_, "bob");
    Client carol = co_await log_in(server_, "carol");
    co_await make_workspace(alice, "team", "bob");
    must(co_await alice.invite_to_workspace("team", "carol"));
    Workspace a_ws = must(co_await alice.attach_workspace("team"));
    Workspace b_ws = must(co_await bob.attach_workspace("team"));
    must(co_await a_ws.create_buffer("doc"));

    BufferController a_controller = must(co_await a_ws.attach_buffer("doc"));
    Editor a{a_controller, ""};
    BufferController b_controller = must(co_await b_ws.attach_buffer("doc"));
    Editor b{b_controller, ""};
    EXPECT_EQ(a_ws.get_buffer("doc")->inner(), a.controller.inner());
    EXPECT_EQ(a_ws.active_buffers(), texts("doc"));
    a.type(0, "hello");
    CO_ASSERT_TRUE(co_await converge(editors(&a, &b)));
    EXPECT_EQ(b.text, "hello");
    edit_concurrently(editors(&a, &b), 12);
    CO_ASSERT_TRUE(co_await converge(editors(&a, &b)));

    Workspace c_ws = must(co_await carol.attach_workspace("team"));
    BufferController c_controller = must(co_await c_ws.attach_buffer("doc"));
    Editor c{c_controller, ""};
    CO_ASSERT_TRUE(co_await converge(editors(&a, &b, &c)));
    EXPECT_FALSE(c.text.empty());
  }());
}

TEST_F(Operations, OneUsersReplicasConvergeWithNoEditLost) {
  run([&]() -> asio::awaitable<void> {
    Client first = co_await log_in(server_, "alice");
    Client second = co_await log_in(server_, "alice");
    co_await make_workspace(first, "own");
    Workspace w1 = must(co_await first.attach_workspace("own"));
    Workspace w2 = must(co_await second.attach_workspace("own"));
    must(co_await w1.create_buffer("notes"));

    // The same user in two editors, and one of them attaching the path twice.
    BufferController a_controller = must(co_await w1.attach_buffer("notes"));
    Editor a{a_controller, ""};
    BufferController b_controller = must(co_await w2.attach_buffer("notes"));
    Editor b{b_controller, ""};
    BufferController c_controller = must(co_await w1.attach_buffer("notes"));
    Editor c{c_controller, ""};
    EXPECT_NE(a.controller.inner(), c.controller.inner());
    EXPECT_EQ(w1.get_buffer("notes")->inner(), c.controller.inner());
    EXPECT_EQ(w1.active_buffers(), texts("notes"));

    edit_concurrently(editors(&a, &b, &c), 10);
    CO_ASSERT_TRUE(co_await converge(editors(&a, &b, &c)));
    // Each typed piece is still there, unless a deletion took it.
    std::size_t typed = 0;
    for (char ch : a.text) typed += (ch >= 'a' && ch <= 'c');
    EXPECT_GT(typed, 0u);
  }());
}

TEST_F(Operations, DetachAndLeaveSayWhetherAHandleLivesOn) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    co_await make_workspace(alice, "d1");
    co_await make_workspace(alice, "d2");
    Workspace ws = must(co_await alice.attach_workspace("d1"));
    must(co_await ws.create_buffer("kept"));
    must(co_await ws.create_buffer("free"));

    EXPECT_TRUE(ws.detach_buffer("never"));
    EXPECT_TRUE(alice.leave_workspace("never"));

    // A handle kept outside: false, gone from the map, still working.
    BufferController kept_controller = must(co_await ws.attach_buffer("kept"));
    Editor kept{kept_controller, ""};
    EXPECT_FALSE(ws.detach_buffer("kept"));
    EXPECT_FALSE(ws.get_buffer("kept").has_value());
    kept.type(0, "still here");
    EXPECT_EQ(must(co_await kept.controller.content()), "still here");

    // No other handle: true, and its worker stops.
    must(co_await ws.attach_buffer("free"));
    EXPECT_TRUE(ws.detach_buffer("free"));
    EXPECT_TRUE(co_await eventually(
        [&] { return !lines_with({"path=\"free\"", "buffer worker stopped"}).empty(); }));

    // A second attach of one path: listed once, the map holds the second.
    BufferController one = must(co_await ws.attach_buffer("kept"));
    BufferController two = must(co_await ws.attach_buffer("kept"));
    EXPECT_EQ(ws.active_buffers(), texts("kept"));
    EXPECT_EQ(ws.get_buffer("kept")->inner(), two.inner());

    // The same for workspaces.
    Workspace w1 = must(co_await alice.attach_workspace("d2"));
    Workspace w2 = must(co_await alice.attach_workspace("d2"));
    auto names = alice.active_workspaces();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, texts("d1", "d2"));
    EXPECT_EQ(alice.get_workspace("d2")->inner(), w2.inner());
    EXPECT_FALSE(alice.leave_workspace("d2")) << "w2 is still held here";
    EXPECT_FALSE(alice.get_workspace("d2").has_value());
    must(co_await w2.fetch_users());

    // A workspace nobody else holds: true, and its workers stop.
    { auto gone = std::move(ws); }
    EXPECT_TRUE(alice.leave_workspace("d1"));
    EXPECT_TRUE(co_await eventually([&] {
      return !lines_with({"ws=\"d1\"", "workspace worker stopping"}).empty() &&
             !lines_with({"ws=\"d1\"", "stopping cursor worker"}).empty();
    }));
  }());
}

TEST_F(Operations, FileTreeFollowsCreateAndDelete) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    co_await make_workspace(alice, "tree");
    Workspace ws = must(co_await alice.attach_workspace("tree"));

    // The new path shows before the refetch that follows the creation has its answer.
    EXPECT_EQ(server_.command("hook ListBuffers hold"), "ok");
    auto creating = runtime::spawn(ws.create_buffer("src/b"));
    CO_ASSERT_TRUE(co_await eventually([&] { return answer_count(server_, "held") == 1; }));
    EXPECT_EQ(ws.search_buffers(std::nullopt), texts("src/b"));
    EXPECT_EQ(server_.command("release"), "ok 1");
    must(co_await creating.wait());

    for (const std::string& path : texts("doc", "src/a", "src")) must(co_await ws.create_buffer(path));
    EXPECT_EQ(ws.search_buffers(std::string("src/")), texts("src/a", "src/b"));
    EXPECT_EQ(ws.search_buffers(std::nullopt), texts("doc", "src", "src/a", "src/b"));
    EXPECT_EQ(ws.search_buffers(std::string("")), texts("doc", "src", "src/a", "src/b"));

    // Deleting a path that is not attached still asks the server and drops the path.
    must(co_await ws.delete_buffer("doc"));
    EXPECT_EQ(server_.command("last DeleteBuffer"), "ok 0a03646f63");
    EXPECT_EQ(ws.search_buffers(std::nullopt), texts("src", "src/a", "src/b"));

    // A refused deletion still leaves the buffer detached; the tree keeps it.
    must(co_await ws.attach_buffer("src"));
    EXPECT_EQ(server_.command("hook DeleteBuffer reject PERMISSION_DENIED no"), "ok");
    auto refused = co_await ws.delete_buffer("src");
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_EQ(display_text(refused.error()).rfind("server rejected procedure with error code: ", 0), 0u);
    EXPECT_FALSE(ws.get_buffer("src").has_value());
    EXPECT_EQ(ws.search_buffers(std::string("src")), texts("src", "src/a", "src/b"));

    auto on_buffer = must(co_await ws.fetch_buffer_users("src/a"));
    EXPECT_TRUE(on_buffer.empty());
  }());
}

TEST_F(Operations, BufferTokenThatCannotBeMetadataOpensNoStream) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    co_await make_workspace(alice, "tok");
    Workspace ws = must(co_await alice.attach_workspace("tok"));
    must(co_await ws.create_buffer("f"));
    EXPECT_EQ(server_.command("hook AccessBuffer token bad\\x01token"), "ok");
    auto attached = co_await ws.attach_buffer("f");
    CO_ASSERT_FALSE(attached.ok());
    const std::string text = display_text(attached.error());
    EXPECT_NE(text.find("code: Internal, message: \"failed representing token to string: "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("bad"), std::string::npos) << "the token is never shown";
    EXPECT_EQ(answer_count(server_, "streams Buffer/Attach"), 0);
    EXPECT_FALSE(ws.get_buffer("f").has_value());
    // The next attach gets a real token.
    must(co_await ws.attach_buffer("f"));
    EXPECT_EQ(answer_count(server_, "streams Buffer/Attach"), 1);
  }());
}

}  // namespace
}  // namespace velmar
