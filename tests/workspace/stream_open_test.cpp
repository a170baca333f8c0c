// A server-streaming call against a server that reads the one request before it
// accepts the stream: the request must leave before the client waits for the headers.
#include <gtest/gtest.h>

#include "network/services.hpp"
#include "server_process.hpp"
#include "support/server_login.hpp"

namespace velmar::network {
namespace {

using velmar::testing::run;
using velmar::testing::TestServerProcess;

TEST(StreamOpen, WorkspaceEventStreamOpensAgainstTheTestServer) {
  TestServerProcess server({"--user", "alice:pw"});
  run([&]() -> asio::awaitable<void> {
    auto channel = co_await Channel::open("http://" + server.address(), true);
    CO_ASSERT_TRUE(channel.ok());
    AuthClient auth(*channel);
    auto login = co_await auth.login(login_request("alice", "pw"));
    CO_ASSERT_TRUE(login.ok());
    TokenHolder session(login->token());
    SessionClient sessions(*channel, SessionInterceptor(session.channel()));
    auto created = co_await sessions.create_workspace(workspace_request("ws"));
    CO_ASSERT_TRUE(created.ok());
    auto token = co_await sessions.access_workspace(workspace_request("ws"));
    CO_ASSERT_TRUE(token.ok());
    TokenHolder ws_token(*token);
    WorkspaceClient workspace(*channel, WorkspaceInterceptor(session.channel(), ws_token.channel()));
    auto stream = co_await workspace.attach();
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : debug_text(stream.error()));
    // A refused stream still reports its status, now that the writer runs first.
    server.command("hook Workspace/Attach reject PERMISSION_DENIED no entry");
    auto refused = co_await workspace.attach();
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }());
}

}  // namespace
}  // namespace velmar::network
