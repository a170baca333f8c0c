// The spans of logging in, joining a workspace and attaching a buffer, against a real
// velmar-test-server: what is written inside them (the transport's own diagnostics)
// carries them with their fields, nothing else is, and no line holds the password or a
// token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/controller.hpp"
#include "log/log.hpp"
#include "network/messages.hpp"
#include "network/transport_log.hpp"
#include "support/server_login.hpp"
#include "workspace/inner.hpp"

namespace velmar {
namespace {

using testing::captured_log;
using testing::config_for;
using testing::eventually;
using testing::lines_with;
using testing::make_workspace;
using testing::must;
using testing::run;
using testing::TestServerProcess;

constexpr const char* kTransport = " velmar::network::transport: ";

// One body, in this order: the transport starts up during the first login of the
// process and says so at DEBUG, and those are the lines written inside the client's span.
// Inside the other spans protobuf writes, at ERROR, when a reply holds a text that is not
// UTF-8, which the server's control lines can arrange.
TEST(Spans, LinesInsideTheJoinOperationsCarryTheirSpansWithTheirFields) {
  TestServerProcess server(testing::users_args());
  captured_log();
  network::set_transport_log_level(log::Level::Debug);
  const Config config = config_for(server, "alice", "alice-pw");
  const std::string settings = debug_text(config);
  ASSERT_NE(settings.find("password: ********"), std::string::npos) << settings;

  std::vector<std::string> secrets{config.password};
  run([&]() -> asio::awaitable<void> {
    Client alice = must(co_await Client::connect(config), "login");
    secrets.push_back(alice.inner()->claims.get().token());
    EXPECT_FALSE(lines_with({"Z DEBUG connect{config=" + settings + "}:" + kTransport}).empty())
        << "no transport line inside the login's span";

    // A path that is not UTF-8 in the file tree fails the join's fetch of it, inside the
    // client's span and the workspace's own.
    co_await make_workspace(alice, "broken");
    {
      Workspace first = must(co_await alice.attach_workspace("broken"), "join");
      must(co_await first.create_buffer("x"), "create buffer");
    }
    EXPECT_TRUE(alice.leave_workspace("broken"));
    EXPECT_EQ(server.command("rename broken x \xff"), "ok");
    EXPECT_FALSE((co_await alice.attach_workspace("broken")).ok());
    const std::string join_spans =
        "attach_workspace{ws=\"broken\"}:connect{config=" + settings + " ws=\"broken\"}:";
    EXPECT_FALSE(lines_with({"Z ERROR " + join_spans + kTransport, "UTF-8"}).empty())
        << "no transport line inside the join's spans";

    // A buffer token that is not UTF-8 fails the attach, inside its span; the next
    // attach gets a real one.
    co_await make_workspace(alice, "ws");
    Workspace ws = must(co_await alice.attach_workspace("ws"), "join");
    must(co_await ws.create_buffer("a.txt"), "create buffer");
    EXPECT_EQ(server.command("hook AccessBuffer token \\xff"), "ok");
    EXPECT_FALSE((co_await ws.attach_buffer("a.txt")).ok());
    EXPECT_FALSE(lines_with({"Z ERROR attach_buffer{path=\"a.txt\"}:" + std::string(kTransport), "UTF-8"}).empty())
        << "no transport line inside the attach's span";
    BufferController buffer = must(co_await ws.attach_buffer("a.txt"), "attach");

    // The server hands one user the same workspace and buffer tokens each time.
    network::SessionClient session = alice.inner()->session;
    secrets.push_back(must(co_await session.access_workspace(network::workspace_request("ws"))).token());
    network::WorkspaceClient workspace = ws.inner()->services.workspace;
    secrets.push_back(must(co_await workspace.access_buffer(network::buffer_node("a.txt"))).token());

    // The workers, started inside the spans, write in their own.
    EXPECT_TRUE(co_await eventually([] {
      return !lines_with({"velmar::workspace: workspace worker starting"}).empty() &&
             !lines_with({"path=\"a.txt\"}", "buffer worker started"}).empty();
    }));
    log::info("velmar::testing", "after the joins");
  }());

  EXPECT_EQ(lines_with({" INFO velmar::testing: after the joins"}).size(), 1u) << "a span outlived its operation";
  ASSERT_EQ(secrets.size(), 4u);
  for (const std::string& secret : secrets) ASSERT_FALSE(secret.empty());
  for (const std::string& line : captured_log().lines()) {
    const bool inside = line.find("connect{") != std::string::npos || line.find("attach_workspace{") != std::string::npos ||
                        line.find("attach_buffer{") != std::string::npos;
    EXPECT_TRUE(!inside || line.find(kTransport) != std::string::npos) << "logged inside an operation's span: " << line;
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmar
