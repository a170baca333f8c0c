// The fault hooks and control lines: each does what it says, to the calls it names.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "raw_client.hpp"
#include "server_process.hpp"

namespace velmar::testing {
namespace {

using grpc::StatusCode;

// GoogleTest builds a new fixture for each test, so each one starts with its own server object and
// no hooks left over from another test.
class HooksTest : public ::testing::Test {
 protected:
  HooksTest() : server_({"--user", "alice:pw", "--user", "bob:pw"}), client_(server_.address()) {}

  // Bob is invited before he enters, and alice enters the workspace before she creates the buffer.
  // All of this runs before a test adds a hook, so the setup cannot use one up. A failed ASSERT
  // here skips the test body.
  void SetUp() override {
    alice_ = log_in(client_, "alice", "pw");
    ASSERT_FALSE(alice_.session.empty());
    ASSERT_TRUE(alice_.create_workspace("ws").ok());
    ASSERT_TRUE(alice_.invite("ws", "bob").ok());
    ASSERT_TRUE(alice_.access_workspace("ws").ok());
    ASSERT_TRUE(alice_.create_buffer("a.txt").ok());
    bob_ = log_in(client_, "bob", "pw");
    ASSERT_TRUE(bob_.access_workspace("ws").ok());
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the streamed line tells
  // which command was answered wrongly.
  void ok(const std::string& line, const std::string& answer = "ok") { ASSERT_EQ(server_.command(line), answer) << line; }

  // Polls "held" until it reports `count` calls (the call travels to the server
  // asynchronously).
  void wait_held(int count) {
    std::string want = "ok " + std::to_string(count);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_.command("held") != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Asks once more after the loop, so running out of the five seconds shows up as a mismatch
    // with the server's actual answer.
    ASSERT_EQ(server_.command("held"), want);
  }

  grpc::Status list(RawUser& user) {
    session::WorkspaceList list;
    return user.list_workspaces(list);
  }

  // The server must come before the client: members are built in this order, and the client needs
  // the server's address.
  TestServerProcess server_;
  RawClient client_;
  RawUser alice_, bob_;
};

TEST_F(HooksTest, RejectServesAsManyCallsAsItsCountSays) {
  // The trailing space is trimmed from the message, while the inner ones stay. With no count the
  // hook serves one call, so the second list succeeds.
  ok("hook ListWorkspaces reject UNAVAILABLE down for a while ");
  grpc::Status status = list(alice_);
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "down for a while");
  EXPECT_TRUE(list(alice_).ok());

  // The count belongs to the hook, not to a user: alice's call brings it from 2 to 1, bob's to 0,
  // and the third call finds none.
  ok("hook 2 /session.Session/ListWorkspaces reject not_found");
  EXPECT_EQ(list(alice_).error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(list(bob_).error_code(), StatusCode::NOT_FOUND);
  EXPECT_TRUE(list(alice_).ok());

  // Hooks of one method queue up in order; "*" stays until cleared.
  ok("hook ListWorkspaces reject PermissionDenied");
  // 14 is UNAVAILABLE. The hook added before is ahead in the queue and serves one call; then this
  // one answers all three calls in the loop without being used up.
  ok("hook * ListWorkspaces reject 14");
  EXPECT_EQ(list(alice_).error_code(), StatusCode::PERMISSION_DENIED);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list(alice_).error_code(), StatusCode::UNAVAILABLE);
  ok("clear");
  EXPECT_TRUE(list(alice_).ok());
}

TEST_F(HooksTest, RejectRefusesAStreamBeforeAcceptingIt) {
  ok("hook Buffer/Attach reject PERMISSION_DENIED go away");
  std::string token;
  ASSERT_TRUE(bob_.access_buffer("a.txt", token).ok());
  auto s = attach_buffer(bob_, token);
  buffer::BufferEvent event;
  EXPECT_FALSE(s.stream->Read(&event));
  grpc::Status status = s.stream->Finish();
  EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "go away");
}

TEST_F(HooksTest, UnaryRepliesThatAreBrokenOrMissing) {
  auth::LoginRequest request;
  request.set_username("alice");
  request.set_password("pw");
  std::string bytes;

  ok("hook Login garbage");
  ASSERT_TRUE(raw_unary(client_, "/auth.Auth/Login", request.SerializeAsString(), bytes).ok());
  EXPECT_FALSE(bytes.empty());
  EXPECT_FALSE(auth::LoginResponse().ParseFromString(bytes));
  // Protobuf accepts fields it does not know, so failing here too shows that the encoding itself
  // is broken, not just that the type is wrong.
  EXPECT_FALSE(session::Empty().ParseFromString(bytes));  // no reply type reads it

  ok("hook Login empty");
  auth::LoginResponse reply;
  // Zero bytes are a valid protobuf message with no field set, so the login succeeds and only the
  // missing fields show the fault.
  ASSERT_TRUE(client_.login("alice", "pw", reply).ok());
  EXPECT_FALSE(reply.has_token());
  EXPECT_FALSE(reply.has_user());

  ok("hook Login end");
  // The typed login reports a failure when an OK status comes without a message, while the raw
  // call below sees OK and no bytes. One hook serves one call, so it is added twice.
  EXPECT_FALSE(client_.login("alice", "pw", reply).ok());  // a unary call without reply message
  ok("hook Login end");
  EXPECT_TRUE(raw_unary(client_, "/auth.Auth/Login", request.SerializeAsString(), bytes).ok());
  EXPECT_TRUE(bytes.empty());

  ok("hook Login fail DATA_LOSS lost it");
  grpc::Status status = client_.login("alice", "pw", reply);
  EXPECT_EQ(status.error_code(), StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "lost it");

  EXPECT_TRUE(client_.login("alice", "pw", reply).ok());
  EXPECT_TRUE(reply.has_token());
}

TEST_F(HooksTest, StreamFaultsComeAfterTheStreamIsAccepted) {
  struct Case {
    std::string action;
    bool first_read;  // an event arrives before the end
    StatusCode code;
  } cases[] = {
      {"empty", true, StatusCode::CANCELLED},
      {"garbage", false, StatusCode::CANCELLED},  // not ended: the test gives up on it
      {"end", false, StatusCode::OK},
      {"fail UNAVAILABLE", false, StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    ok("hook Workspace/Attach " + c.action);
    auto s = attach_workspace(bob_);
    s.stream->WaitForInitialMetadata();
    workspace::WorkspaceEvent event;
    // For garbage a message does arrive, but it cannot be decoded, so Read fails just as it does
    // at the end of a stream.
    ASSERT_EQ(s.stream->Read(&event), c.first_read) << c.action;
    if (c.action == "garbage") s.context->TryCancel();
    if (c.first_read) {
      // An event with no member: the stream then goes on as usual.
      EXPECT_EQ(event.event_case(), workspace::WorkspaceEvent::EVENT_NOT_SET);
      ASSERT_TRUE(bob_.create_buffer("from-" + c.action).ok());
      ASSERT_TRUE(s.stream->Read(&event));
      EXPECT_EQ(event.event_case(), workspace::WorkspaceEvent::kCreate);
      s.context->TryCancel();
      // Cancelling is asynchronous, so events may still come; draining until Read fails lets
      // Finish report the final status.
      while (s.stream->Read(&event)) {
      }
    }
    EXPECT_EQ(s.stream->Finish().error_code(), c.code) << c.action;
  }
}

TEST_F(HooksTest, BufferStreamReplaysTheStoredPatchesBeforeTheFault) {
  std::string alice_token, bob_token;
  ASSERT_TRUE(alice_.access_buffer("a.txt", alice_token).ok());
  ASSERT_TRUE(bob_.access_buffer("a.txt", bob_token).ok());
  auto alice = attach_buffer(alice_, alice_token);
  ASSERT_TRUE(alice.stream->Write(operation("p1")));
  ASSERT_TRUE(alice.stream->Write(operation("p2")));
  // A reader that sees both patches proves that the server stored them.
  {
    // This stream attaches before the hook below is added, so it cannot take it. A Write that
    // returns true does not say that the server has handled the patch, hence the wait for both.
    auto witness = attach_buffer(bob_, bob_token);
    buffer::BufferEvent event;
    ASSERT_TRUE(witness.stream->Read(&event));
    ASSERT_TRUE(witness.stream->Read(&event));
    EXPECT_EQ(event.op().data(), "p2");
    witness.context->TryCancel();
  }

  ok("hook Buffer/Attach bad-patch");
  auto bad = attach_buffer(bob_, bob_token);
  buffer::BufferEvent event;
  std::vector<std::string> seen;
  // Two stored patches, then the fault. All three events decode; only the patch bytes inside the
  // third are wrong, so Read succeeds.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bad.stream->Read(&event));
    seen.push_back(event.op().data());
  }
  EXPECT_EQ(seen[0], "p1");
  EXPECT_EQ(seen[1], "p2");
  EXPECT_FALSE(seen[2].empty());
  EXPECT_NE(seen[2], "p1");
  bad.context->TryCancel();

  ok("hook Buffer/Attach end");
  auto ended = attach_buffer(bob_, bob_token);
  seen.clear();
  while (ended.stream->Read(&event)) seen.push_back(event.op().data());
  EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(ended.stream->Finish().ok());
  alice.context->TryCancel();
}

TEST_F(HooksTest, HoldKeepsACallUnansweredUntilReleased) {
  ok("hook ListWorkspaces hold");
  // A held unary call blocks its thread, so it runs on another one while this thread polls and
  // releases.
  auto reply = std::async(std::launch::async, [&] { return list(alice_); });
  wait_held(1);
  // A slow machine cannot fail this check, since a late reply still counts as a timeout. It can
  // only miss a reply that comes after the 50 ms.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ok("release", "ok 1");
  EXPECT_TRUE(reply.get().ok());
  ok("held", "ok 0");

  // A held stream is accepted only on release.
  ok("hook Workspace/Attach hold");
  auto s = attach_workspace(bob_);
  auto accepted = std::async(std::launch::async, [&] { s.stream->WaitForInitialMetadata(); });
  wait_held(1);
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ok("release", "ok 1");
  accepted.get();
  workspace::UserList users;
  ASSERT_TRUE(client_.workspace->ListUsers(call_context(bob_.workspace_md()).get(), session::Empty(), &users).ok());
  ASSERT_EQ(users.users_size(), 1);
  EXPECT_EQ(users.users(0).name(), "bob");
  s.context->TryCancel();

  // A two-way stream released from hold reads and relays as usual.
  std::string alice_token, bob_token;
  ASSERT_TRUE(alice_.access_buffer("a.txt", alice_token).ok());
  ASSERT_TRUE(bob_.access_buffer("a.txt", bob_token).ok());
  auto alice = attach_buffer(alice_, alice_token);
  // Alice's stream must be accepted before the hook is added, or hers could take the hold meant
  // for bob's.
  alice.stream->WaitForInitialMetadata();
  ok("hook Buffer/Attach hold");
  auto bob = attach_buffer(bob_, bob_token);
  wait_held(1);
  ok("release", "ok 1");
  bob.stream->WaitForInitialMetadata();
  ASSERT_TRUE(bob.stream->Write(operation("from bob")));
  buffer::BufferEvent event;
  ASSERT_TRUE(alice.stream->Read(&event));
  EXPECT_EQ(event.op().data(), "from bob");
  alice.context->TryCancel();
  bob.context->TryCancel();
}

TEST_F(HooksTest, AHeldCallWhoseClientGivesUpIsDropped) {
  ok("hook 2 ListWorkspaces hold");
  session::WorkspaceList out;
  auto context = call_context(alice_.session_md(), std::chrono::milliseconds(200));
  EXPECT_EQ(client_.session->ListWorkspaces(context.get(), session::Empty(), &out).error_code(),
            StatusCode::DEADLINE_EXCEEDED);
  // The client may see its deadline pass before the server has handled the cancellation, so the
  // count is polled down to 0; then the release finds nothing.
  wait_held(0);
  ok("release", "ok 0");

  // One that gives up after its release was decided still ends cleanly.
  auto gone = call_context(alice_.session_md());
  auto reply = std::async(std::launch::async,
                          [&] { return client_.session->ListWorkspaces(gone.get(), session::Empty(), &out); });
  wait_held(1);
  gone->TryCancel();
  // The cancel races with the release, so the answer may be "ok 0" or "ok 1" and is not checked.
  // The client gets CANCELLED either way.
  server_.command("release");
  EXPECT_EQ(reply.get().error_code(), StatusCode::CANCELLED);
  EXPECT_TRUE(list(alice_).ok());
}

TEST_F(HooksTest, NowActsOnEveryOpenStreamOfItsMethod) {
  auto alice = attach_workspace(alice_);
  alice.stream->WaitForInitialMetadata();  // she is in before bob comes
  auto bob = attach_workspace(bob_);
  bob.stream->WaitForInitialMetadata();
  workspace::WorkspaceEvent event;
  // Taking bob's join off the stream leaves the fault events as the next thing alice reads.
  ASSERT_TRUE(alice.stream->Read(&event));  // bob's join
  ASSERT_EQ(event.event_case(), workspace::WorkspaceEvent::kJoin);

  ok("now Workspace/Attach empty", "ok 2");
  ok("now Cursor/Attach end", "ok 0");
  ok("now Workspace/Attach fail UNAVAILABLE closing time", "ok 2");
  for (auto* s : {&alice, &bob}) {
    ASSERT_TRUE(s->stream->Read(&event));
    EXPECT_EQ(event.event_case(), workspace::WorkspaceEvent::EVENT_NOT_SET);
    EXPECT_FALSE(s->stream->Read(&event));
    grpc::Status status = s->stream->Finish();
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "closing time");
  }
  ok("now Workspace/Attach end", "ok 0");  // nothing open any more

  auto cursor = attach_cursor(alice_);
  cursor.stream->WaitForInitialMetadata();
  ok("now Cursor/Attach garbage", "ok 1");
  cursor::CursorEvent c;
  EXPECT_FALSE(cursor.stream->Read(&c));
  cursor.context->TryCancel();
  EXPECT_EQ(cursor.stream->Finish().error_code(), StatusCode::CANCELLED);
}

TEST_F(HooksTest, ControlLinesThatMakeNoSenseAreRefused) {
  // The hook lines fail at different steps: a missing action or code, a count of 0, "-1" looked up
  // as a method, OK as a failure, an extra word. The now lines name a unary method or an action
  // meant for later calls.
  const char* lines[] = {
      "hook",
      "hook Login",
      "hook Attach end",  // three services have an Attach
      "hook Login explode",
      "hook Login reject",
      "hook Login reject OK",
      "hook Login reject SOMETIMES",
      "hook 0 Login end",
      "hook -1 Login end",
      "hook Login bad-patch",
      "hook Login end now",
      "now Login end",
      "now Buffer/Attach hold",
      "now Buffer/Attach reject NOT_FOUND",
      "release everything",
      "rename ws",
      "rename nowhere a.txt b.txt",
      "rename ws missing.txt b.txt",
      "frobnicate",
  };
  for (const char* line : lines) EXPECT_EQ(server_.command(line).rfind("error: ", 0), 0u) << line;
  // None of them left a hook behind.
  EXPECT_TRUE(list(alice_).ok());
  auth::LoginResponse reply;
  EXPECT_TRUE(client_.login("alice", "pw", reply).ok());
}

// The fixture is not used here, because its SetUp logs in and would itself use up the Login hook.
TEST(HookFlags, HooksGivenAtStartServeTheFirstCalls) {
  TestServerProcess server({"--user", "alice:pw", "--hook", "Login reject UNAVAILABLE not yet"});
  RawClient client(server.address());
  auth::LoginResponse reply;
  grpc::Status status = client.login("alice", "pw", reply);
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "not yet");
  EXPECT_TRUE(client.login("alice", "pw", reply).ok());
}

}  // namespace
}  // namespace velmar::testing
