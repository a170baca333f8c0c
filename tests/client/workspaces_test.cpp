// The workspace management of a client (client/workspaces.cpp), against a real
// velmar-test-server.
#include <gtest/gtest.h>

#include <string>

#include "support/server_login.hpp"

namespace velmar {
namespace {

using testing::log_in;
using testing::must;
using testing::run;
using testing::texts;

class Operations : public testing::ServerTest {};

TEST_F(Operations, ClientWorkspaceCalls) {
  run([&]() -> asio::awaitable<void> {
    Client alice = co_await log_in(server_, "alice");
    Client bob = co_await log_in(server_, "bob");

    // The second text in field 1, the first in field 2.
    (void)co_await alice.invite_to_workspace("x", "y");
    EXPECT_EQ(server_.command("last InviteToWorkspace"), "ok 0a0179120178");

    for (const std::string& name : texts("w3", "w1", "w2")) must(co_await alice.create_workspace(name));
    EXPECT_TRUE(alice.active_workspaces().empty()) << "creating does not join";
    must(co_await bob.create_workspace("b1"));
    must(co_await bob.create_workspace("b0"));
    must(co_await bob.invite_to_workspace("b1", "alice"));
    must(co_await bob.invite_to_workspace("b0", "alice"));
    EXPECT_EQ(must(co_await alice.list_workspaces(true)), texts("w3", "w1", "w2"));
    EXPECT_EQ(must(co_await alice.list_workspaces(false)), texts("b1", "b0"));
    EXPECT_TRUE(must(co_await bob.list_workspaces(false)).empty());

    // The invited user can join; an uninvited one is refused and nothing is added.
    auto refused = co_await bob.attach_workspace("w1");
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_EQ(display_text(refused.error()).rfind("server rejected connection attempt: ", 0), 0u);
    EXPECT_TRUE(bob.active_workspaces().empty());
    must(co_await alice.invite_to_workspace("w1", "bob"));
    Workspace joined = must(co_await bob.attach_workspace("w1"));
    EXPECT_EQ(bob.active_workspaces(), texts("w1"));

    // Deleting a joined workspace leaves it in the map.
    Workspace mine = must(co_await alice.attach_workspace("w2"));
    must(co_await alice.delete_workspace("w2"));
    EXPECT_EQ(alice.active_workspaces(), texts("w2"));
    auto gone = co_await alice.delete_workspace("w2");
    CO_ASSERT_FALSE(gone.ok());
    EXPECT_EQ(display_text(gone.error()).rfind("server rejected procedure with error code: ", 0), 0u);
  }());
}

}  // namespace
}  // namespace velmar
