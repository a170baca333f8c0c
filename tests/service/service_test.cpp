// The test service as the client sees it: accounts and tokens, workspaces, events,
// buffer and cursor relay. Each test starts its own server process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "raw_client.hpp"
#include "server_process.hpp"

namespace velmar::testing {
namespace {

// Each test runs on a fresh fixture and so on a server without workspaces or tokens. server_ is
// declared before client_ because the client needs the address, and members are built in order of
// declaration.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : server_({"--user", "alice:alice-pw", "--user", "bob:bob-pw", "--user", "carol:carol-pw"}),
        client_(server_.address()) {}

  // This works only for the accounts given to the constructor, whose passwords all follow the
  // pattern name plus "-pw".
  RawUser user(const std::string& name) { return log_in(client_, name, name + "-pw"); }

  // alice owns "ws", holding buffer "a.txt", and has invited bob and carol.
  void make_workspace() {
    // The order of these steps also fixes the order in which tokens are made: session then
    // workspace, for alice, bob and carol in turn. TokensListsEveryTokenMadeInOrderRevokedOnesToo
    // compares against exactly that order, so moving a login or an access_workspace call breaks
    // it.
    alice_ = user("alice");
    ASSERT_TRUE(alice_.create_workspace("ws").ok());
    ASSERT_TRUE(alice_.invite("ws", "bob").ok());
    ASSERT_TRUE(alice_.invite("ws", "carol").ok());
    ASSERT_TRUE(alice_.access_workspace("ws").ok());
    ASSERT_TRUE(alice_.create_buffer("a.txt").ok());
    bob_ = user("bob");
    ASSERT_TRUE(bob_.access_workspace("ws").ok());
    carol_ = user("carol");
    ASSERT_TRUE(carol_.access_workspace("ws").ok());
  }

  TestServerProcess server_;
  RawClient client_;
  RawUser alice_, bob_, carol_;
};

// The refused cases cover another user's valid password, an empty one, one with a trailing space
// and an unknown name. All get the same status, so a caller cannot tell a wrong name from a wrong
// password.
TEST_F(ServiceTest, LoginChecksThePassword) {
  struct Case {
    std::string name, password;
    grpc::StatusCode code;
  } cases[] = {
      {"alice", "alice-pw", grpc::StatusCode::OK},
      {"alice", "bob-pw", grpc::StatusCode::UNAUTHENTICATED},
      {"alice", "", grpc::StatusCode::UNAUTHENTICATED},
      {"alice", "alice-pw ", grpc::StatusCode::UNAUTHENTICATED},
      {"mallory", "alice-pw", grpc::StatusCode::UNAUTHENTICATED},
      {"", "", grpc::StatusCode::UNAUTHENTICATED},
  };
  for (const auto& c : cases) {
    auth::LoginResponse reply;
    EXPECT_EQ(client_.login(c.name, c.password, reply).error_code(), c.code) << c.name << ":" << c.password;
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_FALSE(reply.token().token().empty());
      EXPECT_EQ(reply.user().name(), c.name);
      // The id is a pair of numbers and counts as set when either half is not zero.
      EXPECT_TRUE(reply.user().id().hi() != 0 || reply.user().id().lo() != 0);
    }
  }
}

TEST_F(ServiceTest, CallsThatAreNotUnderstoodAreRefused) {
  std::string reply;
  EXPECT_EQ(raw_unary(client_, "/auth.Auth/Logout", "", reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The length byte promises five bytes but only two follow, so the message is cut short. The
  // literal is in two pieces because a hex escape takes in every hex digit after it, and "ab"
  // would otherwise become part of it.
  EXPECT_EQ(raw_unary(client_, "/auth.Auth/Login", std::string("\x0a\x05" "ab", 4), reply).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // A string field that is not UTF-8.
  EXPECT_EQ(raw_unary(client_, "/auth.Auth/Login", std::string("\x0a\x02\xff\xfe", 4), reply).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(ServiceTest, EachLoginGetsItsOwnTokenAndTheUserKeepsItsId) {
  auth::LoginResponse first, second;
  ASSERT_TRUE(client_.login("alice", "alice-pw", first).ok());
  ASSERT_TRUE(client_.login("alice", "alice-pw", second).ok());
  EXPECT_NE(first.token().token(), second.token().token());
  // Protobuf messages have no equality operator, so ids are compared by their serialized bytes,
  // here and in the tests below.
  EXPECT_EQ(first.user().id().SerializeAsString(), second.user().id().SerializeAsString());
  auth::LoginResponse bob;
  ASSERT_TRUE(client_.login("bob", "bob-pw", bob).ok());
  EXPECT_NE(first.user().id().SerializeAsString(), bob.user().id().SerializeAsString());
  // Visible ASCII only, codes 33 to 126. Leaving out the space matters to the "tokens" control
  // line, whose answer separates tokens by spaces.
  for (char c : first.token().token()) EXPECT_TRUE(c > 32 && c < 127) << int(c);
}

TEST_F(ServiceTest, RefreshReplacesTheSessionToken) {
  RawUser alice = user("alice");
  session::WorkspaceList list;
  ASSERT_TRUE(alice.list_workspaces(list).ok());

  auth::Token old_token, new_token;
  old_token.set_token(alice.session);
  // The context carries no metadata: the token to be replaced travels in the request itself.
  ASSERT_TRUE(client_.auth->Refresh(call_context().get(), old_token, &new_token).ok());
  EXPECT_NE(new_token.token(), alice.session);

  // The old token must stop working as soon as Refresh has returned. Putting the new one into the
  // same RawUser then shows that only the token changed and the login as such is still good.
  EXPECT_EQ(alice.list_workspaces(list).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  alice.session = new_token.token();
  EXPECT_TRUE(alice.list_workspaces(list).ok());
  // The old token cannot be refreshed again either.
  auth::Token again;
  EXPECT_EQ(client_.auth->Refresh(call_context().get(), old_token, &again).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(ServiceTest, TokensListsEveryTokenMadeInOrderRevokedOnesToo) {
  // With no token made yet the answer is a bare "ok" without a trailing space.
  EXPECT_EQ(server_.command("tokens"), "ok");
  make_workspace();
  std::string alice_buffer;
  ASSERT_TRUE(alice_.access_buffer("a.txt", alice_buffer).ok());
  std::string again;  // the same user and path: the same token, not a new one
  ASSERT_TRUE(alice_.access_buffer("a.txt", again).ok());
  EXPECT_EQ(again, alice_buffer);
  auth::Token old_token, new_token;
  old_token.set_token(alice_.session);
  ASSERT_TRUE(client_.auth->Refresh(call_context().get(), old_token, &new_token).ok());
  // alice_.session still holds the token from before the refresh, because new_token was never
  // copied into it. The revoked token therefore keeps its first place and its replacement comes
  // last. That makes eight entries: three pairs from make_workspace, one buffer token although it
  // was asked for twice, and the refreshed session.
  EXPECT_EQ(server_.command("tokens"), "ok " + alice_.session + " " + alice_.workspace + " " + bob_.session + " " +
                                           bob_.workspace + " " + carol_.session + " " + carol_.workspace + " " +
                                           alice_buffer + " " + new_token.token());
}

TEST_F(ServiceTest, EveryCallChecksItsTokens) {
  make_workspace();
  std::string bob_buffer;
  ASSERT_TRUE(bob_.access_buffer("a.txt", bob_buffer).ok());
  RawUser dave = alice_;  // alice's session, bob's workspace token: not hers
  dave.workspace = bob_.workspace;

  struct Case {
    const char* what;
    Metadata metadata;
  };
  // Each case breaks one thing at a time. In the last one both tokens are valid by themselves, and
  // the call is refused only because they belong to different users.
  auto unary_cases = std::vector<Case>{
      {"no metadata", {}},
      {"unknown session", {{"session", "nope"}, {"workspace", alice_.workspace}}},
      {"no workspace", alice_.session_md()},
      {"unknown workspace", {{"session", alice_.session}, {"workspace", "nope"}}},
      {"another user's workspace token", dave.workspace_md()},
  };
  for (const auto& c : unary_cases) {
    workspace::BufferTree tree;
    EXPECT_EQ(client_.workspace->ListBuffers(call_context(c.metadata).get(), session::Empty(), &tree).error_code(),
              grpc::StatusCode::UNAUTHENTICATED)
        << c.what;
  }
  session::WorkspaceList list;
  EXPECT_EQ(client_.session->ListWorkspaces(call_context().get(), session::Empty(), &list).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  // The buffer stream also wants a buffer token of the same user and workspace.
  auto stream_cases = std::vector<Case>{
      {"no buffer token", alice_.workspace_md()},
      {"another user's buffer token", alice_.buffer_md(bob_buffer)},
      {"no workspace", {{"session", bob_.session}, {"buffer", bob_buffer}}},
  };
  for (const auto& c : stream_cases) {
    auto context = call_context(c.metadata);
    // Opening a stream reports no error by itself. A refusal shows as a first Read that returns
    // false, and the reason comes from Finish.
    auto stream = client_.buffer->Attach(context.get());
    buffer::BufferEvent event;
    EXPECT_FALSE(stream->Read(&event));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.what;
  }
  // The counterpart to the refusals: the buffer token that failed with alice's metadata is used
  // here with bob's own.
  auto good = attach_buffer(bob_, bob_buffer);
  good.stream->WaitForInitialMetadata();
  good.context->TryCancel();
}

TEST_F(ServiceTest, WorkspacesAreCreatedListedAndEnteredByInvitation) {
  RawUser alice = user("alice"), bob = user("bob");
  ASSERT_TRUE(alice.create_workspace("one").ok());
  ASSERT_TRUE(alice.create_workspace("two").ok());
  EXPECT_EQ(alice.create_workspace("one").error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(alice.create_workspace("").error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // A workspace that exists but is closed to bob gives PERMISSION_DENIED, while an unknown name
  // gives NOT_FOUND. The two invite calls below make the same distinction between a caller who is
  // not the owner and an invitee who has no account.
  EXPECT_EQ(bob.access_workspace("one").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(bob.access_workspace("none").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(bob.invite("one", "carol").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(alice.invite("one", "nobody").error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(alice.invite("two", "bob").ok());
  ASSERT_TRUE(alice.invite("two", "bob").ok());  // twice is still one invitation

  session::WorkspaceList list;
  ASSERT_TRUE(alice.list_workspaces(list).ok());
  EXPECT_EQ(std::vector<std::string>(list.owned().begin(), list.owned().end()),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(list.invited_size(), 0);
  // The list is reused between calls. Each reply replaces its whole content, so alice's names do
  // not remain in bob's result.
  ASSERT_TRUE(bob.list_workspaces(list).ok());
  EXPECT_EQ(list.owned_size(), 0);
  EXPECT_EQ(std::vector<std::string>(list.invited().begin(), list.invited().end()),
            (std::vector<std::string>{"two"}));

  // Entering twice gives the same token; owner and invitee get different ones.
  ASSERT_TRUE(bob.access_workspace("two").ok());
  std::string bob_token = bob.workspace;
  ASSERT_TRUE(bob.access_workspace("two").ok());
  EXPECT_EQ(bob.workspace, bob_token);
  ASSERT_TRUE(alice.access_workspace("two").ok());
  EXPECT_NE(alice.workspace, bob_token);

  // Only the owner deletes; the streams of a deleted workspace end and its tokens
  // stop working.
  auto events = attach_workspace(bob);
  // The stream has to be open on the server before the workspace is deleted. Otherwise Attach
  // could arrive after the deletion and be refused, and Finish below would not return OK.
  events.stream->WaitForInitialMetadata();
  session::WorkspaceRequest request;
  request.set_name("two");
  session::Empty empty;
  // The refused attempt must leave the workspace as it was, since alice's deletion right after it
  // has to succeed.
  EXPECT_EQ(client_.session->DeleteWorkspace(call_context(bob.session_md()).get(), request, &empty).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_TRUE(client_.session->DeleteWorkspace(call_context(alice.session_md()).get(), request, &empty).ok());
  workspace::WorkspaceEvent event;
  // No event announces the deletion: the stream just ends, and the OK status tells this apart from
  // a broken connection.
  EXPECT_FALSE(events.stream->Read(&event));
  EXPECT_TRUE(events.stream->Finish().ok());
  workspace::BufferTree tree;
  EXPECT_EQ(client_.workspace->ListBuffers(call_context(bob.workspace_md()).get(), session::Empty(), &tree).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(bob.list_workspaces(list).ok());
  EXPECT_EQ(list.invited_size(), 0);
}

// Sorted: attachees that open their streams at the same time may be registered in either order.
std::vector<std::string> user_names(const workspace::UserList& list) {
  std::vector<std::string> names;
  for (const auto& u : list.users()) names.push_back(u.name());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ServiceTest, WorkspaceStreamCarriesJoinsLeavesAndFileChanges) {
  make_workspace();
  auto alice_events = attach_workspace(alice_);
  // The stream counts as open before any event is sent.
  alice_events.stream->WaitForInitialMetadata();

  // Alice's stream is already open at this point, so she is told of bob's arrival. Bob is not told
  // of his own: the first event he reads further down is the creation of b.txt.
  auto bob_events = attach_workspace(bob_);
  bob_events.stream->WaitForInitialMetadata();
  workspace::WorkspaceEvent event;
  ASSERT_TRUE(alice_events.stream->Read(&event));
  ASSERT_EQ(event.event_case(), workspace::WorkspaceEvent::kJoin);
  EXPECT_EQ(event.join().user().name(), "bob");
  EXPECT_EQ(event.join().user().id().SerializeAsString(), bob_.user.id().SerializeAsString());

  workspace::UserList users;
  ASSERT_TRUE(client_.workspace->ListUsers(call_context(bob_.workspace_md()).get(), session::Empty(), &users).ok());
  EXPECT_EQ(user_names(users), (std::vector<std::string>{"alice", "bob"}));

  // File events reach every stream, the one of their author included.
  ASSERT_TRUE(bob_.create_buffer("b.txt").ok());
  // A refused creation must not be announced. The loop below would notice, because it expects the
  // rename directly after a single create event.
  EXPECT_EQ(bob_.create_buffer("b.txt").error_code(), grpc::StatusCode::ALREADY_EXISTS);
  ASSERT_EQ(server_.command("rename ws b.txt c.txt"), "ok");
  workspace::BufferNode node;
  node.set_path("a.txt");
  session::Empty empty;
  ASSERT_TRUE(client_.workspace->DeleteBuffer(call_context(bob_.workspace_md()).get(), node, &empty).ok());
  EXPECT_EQ(client_.workspace->DeleteBuffer(call_context(bob_.workspace_md()).get(), node, &empty).error_code(),
            grpc::StatusCode::NOT_FOUND);
  // The events were queued while the calls above ran, so both streams are read only now, and each
  // must give create, rename and delete in the order of the calls. The same event object is
  // reused, as each Read overwrites it.
  for (auto* events : {&alice_events, &bob_events}) {
    ASSERT_TRUE(events->stream->Read(&event));
    ASSERT_EQ(event.event_case(), workspace::WorkspaceEvent::kCreate);
    EXPECT_EQ(event.create().path(), "b.txt");
    ASSERT_TRUE(events->stream->Read(&event));
    ASSERT_EQ(event.event_case(), workspace::WorkspaceEvent::kRename);
    EXPECT_EQ(event.rename().before(), "b.txt");
    EXPECT_EQ(event.rename().after(), "c.txt");
    ASSERT_TRUE(events->stream->Read(&event));
    ASSERT_EQ(event.event_case(), workspace::WorkspaceEvent::kDelete);
    EXPECT_EQ(event.delete_().path(), "a.txt");
  }
  workspace::BufferTree tree;
  ASSERT_TRUE(client_.workspace->ListBuffers(call_context(alice_.workspace_md()).get(), session::Empty(), &tree).ok());
  // Of the two buffers, a.txt was deleted and b.txt lives on under its new name, which leaves one.
  ASSERT_EQ(tree.buffers_size(), 1);
  EXPECT_EQ(tree.buffers(0).path(), "c.txt");

  // Bob goes away: alice hears of it, and he is no longer listed.
  bob_events.context->TryCancel();
  bob_events.stream->Finish();
  // This read blocks until the server has noticed the cancel and announced it. Only after that is
  // the user list asked for, so the check does not race with bob's departure. It also shows that
  // the failed second deletion sent no event.
  ASSERT_TRUE(alice_events.stream->Read(&event));
  ASSERT_EQ(event.event_case(), workspace::WorkspaceEvent::kLeave);
  EXPECT_EQ(event.leave().user().name(), "bob");
  ASSERT_TRUE(client_.workspace->ListUsers(call_context(alice_.workspace_md()).get(), session::Empty(), &users).ok());
  EXPECT_EQ(user_names(users), (std::vector<std::string>{"alice"}));
  alice_events.context->TryCancel();
}

TEST_F(ServiceTest, BufferAttacheesSeeEachOthersPatchesAndLateComersTheStoredOnes) {
  make_workspace();
  std::string alice_token, bob_token, carol_token;
  ASSERT_TRUE(alice_.access_buffer("a.txt", alice_token).ok());
  ASSERT_TRUE(bob_.access_buffer("a.txt", bob_token).ok());
  ASSERT_TRUE(carol_.access_buffer("a.txt", carol_token).ok());
  EXPECT_NE(alice_token, bob_token);
  std::string missing;
  EXPECT_EQ(alice_.access_buffer("nope.txt", missing).error_code(), grpc::StatusCode::NOT_FOUND);

  auto alice = attach_buffer(alice_, alice_token);
  auto bob = attach_buffer(bob_, bob_token);
  alice.stream->WaitForInitialMetadata();
  bob.stream->WaitForInitialMetadata();

  buffer::BufferEvent event;
  // Alice and bob take turns, and each write is read by the other side before the next one is
  // sent. That fixes the stored order as a1, b1, a2, which the replay to carol relies on. Writing
  // from both sides at once would leave the order open.
  ASSERT_TRUE(alice.stream->Write(operation("a1")));
  ASSERT_TRUE(bob.stream->Read(&event));
  EXPECT_EQ(event.op().data(), "a1");
  EXPECT_EQ(event.user().SerializeAsString(), alice_.user.id().SerializeAsString());
  ASSERT_TRUE(bob.stream->Write(operation("b1")));
  // Alice's next event is bob's patch: her own are not sent back to her.
  ASSERT_TRUE(alice.stream->Read(&event));
  EXPECT_EQ(event.op().data(), "b1");
  EXPECT_EQ(event.user().SerializeAsString(), bob_.user.id().SerializeAsString());
  // A zero byte and a byte that is not valid UTF-8 show that patches are relayed as raw bytes. The
  // explicit length of 4 is needed because a plain string literal would end at the zero.
  ASSERT_TRUE(alice.stream->Write(operation(std::string("a2\0\xff", 4))));
  ASSERT_TRUE(bob.stream->Read(&event));
  EXPECT_EQ(event.op().data(), std::string("a2\0\xff", 4));

  // Carol gets the stored patches in the order they arrived, then the new ones.
  auto carol = attach_buffer(carol_, carol_token);
  std::vector<std::pair<std::string, std::string>> seen;
  // Exactly three patches are stored at this point, and a fourth Read would block until somebody
  // writes again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(carol.stream->Read(&event));
    seen.emplace_back(event.op().data(), event.user().SerializeAsString());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"a1", alice_.user.id().SerializeAsString()},
                      {"b1", bob_.user.id().SerializeAsString()},
                      {std::string("a2\0\xff", 4), alice_.user.id().SerializeAsString()}}));
  // Carol moves from the replay to live patches on the same stream, with nothing repeated in
  // between: the next event she reads is already b2.
  ASSERT_TRUE(bob.stream->Write(operation("b2")));
  ASSERT_TRUE(carol.stream->Read(&event));
  EXPECT_EQ(event.op().data(), "b2");

  workspace::BufferNode node;
  node.set_path("a.txt");
  workspace::UserList users;
  ASSERT_TRUE(client_.workspace->ListBufferUsers(call_context(alice_.workspace_md()).get(), node, &users).ok());
  EXPECT_EQ(user_names(users), (std::vector<std::string>{"alice", "bob", "carol"}));

  // A client that is done half-closes; the server then ends the stream cleanly.
  ASSERT_TRUE(carol.stream->WritesDone());
  // The remaining events have to be read before Finish, which gives the final status only once the
  // incoming messages are used up.
  while (carol.stream->Read(&event)) {
  }
  EXPECT_TRUE(carol.stream->Finish().ok());
  alice.context->TryCancel();
  bob.context->TryCancel();
}

TEST_F(ServiceTest, DeletingABufferEndsItsStreams) {
  make_workspace();
  std::string token;
  ASSERT_TRUE(bob_.access_buffer("a.txt", token).ok());
  auto bob = attach_buffer(bob_, token);
  bob.stream->WaitForInitialMetadata();
  workspace::BufferNode node;
  node.set_path("a.txt");
  session::Empty empty;
  // Alice deletes the buffer while bob is attached to it, so open streams do not block a deletion.
  ASSERT_TRUE(client_.workspace->DeleteBuffer(call_context(alice_.workspace_md()).get(), node, &empty).ok());
  buffer::BufferEvent event;
  EXPECT_FALSE(bob.stream->Read(&event));
  EXPECT_TRUE(bob.stream->Finish().ok());
  // Its token went with it.
  auto again = attach_buffer(bob_, token);
  // The token is checked before anything else can be reported, so the answer is UNAUTHENTICATED
  // and not NOT_FOUND, although the buffer is gone as well.
  EXPECT_FALSE(again.stream->Read(&event));
  EXPECT_EQ(again.stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(ServiceTest, CursorPositionsAreRelayedToTheOthersWithTheirAuthor) {
  make_workspace();
  auto alice = attach_cursor(alice_);
  auto bob = attach_cursor(bob_);
  auto carol = attach_cursor(carol_);
  // All three streams must be open before the first position is written, so that bob and carol are
  // both there to receive it.
  for (auto* s : {&alice, &bob, &carol}) s->stream->WaitForInitialMetadata();

  cursor::CursorPosition position;
  position.mutable_buffer()->set_path("a.txt");
  position.mutable_start()->set_row(0);
  // A negative column and the largest 32-bit value must pass through unchanged: the service relays
  // positions and does not check them against the buffer.
  position.mutable_start()->set_col(-1);
  position.mutable_end()->set_row(7);
  position.mutable_end()->set_col(2147483647);
  ASSERT_TRUE(alice.stream->Write(position));
  cursor::CursorEvent event;
  for (auto* s : {&bob, &carol}) {
    ASSERT_TRUE(s->stream->Read(&event));
    EXPECT_EQ(event.user().SerializeAsString(), alice_.user.id().SerializeAsString());
    EXPECT_EQ(event.position().SerializeAsString(), position.SerializeAsString());
  }
  // The changed row tells the two positions apart. If alice's own position had been sent back to
  // her, her first Read would show row 0 and her own id instead of row 3 and bob's.
  position.mutable_start()->set_row(3);
  ASSERT_TRUE(bob.stream->Write(position));
  ASSERT_TRUE(alice.stream->Read(&event));  // alice's own position never came back
  EXPECT_EQ(event.user().SerializeAsString(), bob_.user.id().SerializeAsString());
  EXPECT_EQ(event.position().start().row(), 3);
  for (auto* s : {&alice, &bob, &carol}) s->context->TryCancel();
}

TEST_F(ServiceTest, PatchesFromManyComingAndGoingAttacheesAreAllStoredInTheirAuthorsOrder) {
  make_workspace();
  constexpr int kWriters = 8, kPatches = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Odd writers log in as bob and even ones as carol, so four threads at a time share one
    // account and, for the same path, one buffer token. Each thread has its own client and login.
    // Results are not checked here, since the test judges by what is stored in the end.
    writers.emplace_back([&, w] {
      RawClient client(server_.address());
      RawUser me = log_in(client, w % 2 ? "bob" : "carol", w % 2 ? "bob-pw" : "carol-pw");
      me.access_workspace("ws");
      std::string token;
      me.access_buffer("a.txt", token);
      auto events = attach_workspace(me);  // churns joins and leaves meanwhile
      auto s = attach_buffer(me, token);
      for (int i = 0; i < kPatches; ++i) s.stream->Write(operation(std::to_string(w) + ":" + std::to_string(i)));
      // Writers 0, 3 and 6 finish properly. Reading until the stream ends makes them wait for the
      // server to close it, which it does after taking in all their patches. The other five cancel
      // right after writing.
      if (w % 3 == 0) {
        s.stream->WritesDone();
        buffer::BufferEvent event;
        while (s.stream->Read(&event)) {
        }
        s.stream->Finish();
      } else {
        s.context->TryCancel();  // gone without a word, patches maybe still on the way
      }
      events.context->TryCancel();
    });
  }
  for (auto& t : writers) t.join();

  // Patches sent before a cancel may be lost on the way; those stored keep each
  // author's order, and nothing is stored twice.
  buffer::BufferEvent event;
  std::string token;
  ASSERT_TRUE(alice_.access_buffer("a.txt", token).ok());
  auto marker = attach_buffer(alice_, token);
  // The marker gives the reader below a place to stop, because an attached stream does not end by
  // itself. Half-closing and reading to the end confirms that it is stored before the witness
  // attaches.
  ASSERT_TRUE(marker.stream->Write(operation("end")));
  ASSERT_TRUE(marker.stream->WritesDone());
  while (marker.stream->Read(&event)) {
  }
  ASSERT_TRUE(marker.stream->Finish().ok());  // "end" is stored
  // A new attachment replays everything stored so far, so this one stream shows the final order of
  // all the patches.
  auto witness = attach_buffer(alice_, token);
  std::map<int, int> next;  // writer -> next expected patch number
  int stored = 0;
  while (witness.stream->Read(&event) && event.op().data() != "end") {
    const std::string& data = event.op().data();
    int w = std::stoi(data.substr(0, data.find(':')));
    int i = std::stoi(data.substr(data.find(':') + 1));
    // Gaps are allowed, repeats and steps back are not. After patch 4 the next expected number is
    // 5, so a 6 passes and a second 4 fails. An author not seen before starts at 0.
    EXPECT_GE(i, next[w]) << data;
    next[w] = i + 1;
    ++stored;
  }
  // The loop also stops when the stream breaks off, and this check tells that apart from reaching
  // the marker.
  EXPECT_EQ(event.op().data(), "end");
  // The step of 3 must match the condition in the writer threads, as it picks the ones that ended
  // cleanly. Their last patch was number 24, which leaves next at 25.
  for (int w = 0; w < kWriters; w += 3) EXPECT_EQ(next[w], kPatches) << "writer " << w << " ended cleanly";
  // Rounding up 8 / 3 gives the three clean writers: (8 + 2) / 3 is 3, times 25 is 75 patches at
  // least. Patches that got through from cancelled writers come on top, so the total has no fixed
  // value.
  EXPECT_GE(stored, (kWriters + 2) / 3 * kPatches);
  witness.context->TryCancel();

  // The server is still well and ends cleanly.
  workspace::UserList users;
  ASSERT_TRUE(client_.workspace->ListUsers(call_context(alice_.workspace_md()).get(), session::Empty(), &users).ok());
  auto status = server_.close_stdin_and_wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  // The value is the raw status from waitpid, so it has to be taken apart with the macros. A
  // server killed by a signal fails the first half.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace velmar::testing
