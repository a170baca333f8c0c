/*
 * Drives the typed service clients against an in-process server that records the method and
 * metadata of the calls it gets, then compares those records with what the interceptors should
 * have attached. Tokens sit in holders, and the interceptors are given only the reading ends, so a
 * value set later shows up in later calls. The calls are awaited one after another inside `run`,
 * which lets the tests match records to expectations by position. The remaining tests check the
 * metadata rules, the holder and the debug texts with no server at all.
 */
#include "network/services.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/task.hpp"
#include "support/coroutines.hpp"
#include "test_server.hpp"

namespace velmar::network {
namespace {

using velmar::testing::RecordedCall;
using velmar::testing::TestServer;
using velmar::testing::run;

Channel open_channel(const TestServer& server) {
  auto channel = run(Channel::open(server.http(), /*own_connection=*/true));
  EXPECT_TRUE(channel.ok());
  return std::move(channel).value();
}

// The value under `key`, "<absent>" when there is none, "<many>" when repeated.
std::string value_of(const RecordedCall& call, const std::string& key) {
  // Counting first keeps three cases apart that a bare find would blur: no entry, one entry and a
  // repeated key. A single entry with an empty value comes back as "", not "<absent>", and the
  // refresh test relies on that difference.
  const auto n = call.metadata.count(key);
  if (n == 0) return "<absent>";
  if (n > 1) return "<many>";
  return call.metadata.find(key)->second;
}

// Starting values are the "s-1" and "w-1" that the expectation tables name. Each test builds its
// own pair, so a `set` in one test cannot change another.
struct Tokens {
  TokenHolder session{token_message("s-1")};
  TokenHolder workspace{token_message("w-1")};
};

// One interceptor, built from both reading ends, is handed to all three clients. It gets the
// channels and not the token texts, so replacing a token needs no new clients.
Services make_services(const Channel& channel, const Tokens& tokens) {
  WorkspaceInterceptor interceptor(tokens.session.channel(), tokens.workspace.channel());
  return Services{WorkspaceClient(channel, interceptor), BufferClient(channel, interceptor),
                  CursorClient(channel, interceptor)};
}

// The calls below and the rows of `want` must stay in the same order: row i is compared with the
// i-th call the server recorded.
TEST(ServiceCalls, EachServiceCarriesItsTokens) {
  TestServer server;
  Channel channel = open_channel(server);
  Tokens tokens;
  AuthClient auth(channel);
  SessionClient session(channel, SessionInterceptor(tokens.session.channel()));
  Services services = make_services(channel, tokens);

  // The closure is a temporary that lives until the end of this full expression, so the coroutine
  // may use its reference captures only because `run` finishes it first. Results are collected and
  // checked with EXPECT because the ASSERT macros expand to a plain `return`, which a coroutine
  // cannot contain.
  run([&]() -> asio::awaitable<void> {
    std::vector<bool> oks;
    oks.push_back((co_await auth.login(login_request("alice", "pw"))).ok());
    oks.push_back((co_await auth.refresh(token_message("s-1"))).ok());
    oks.push_back((co_await session.list_workspaces()).ok());
    oks.push_back((co_await session.access_workspace(workspace_request("w"))).ok());
    oks.push_back((co_await session.create_workspace(workspace_request("w"))).ok());
    oks.push_back((co_await session.delete_workspace(workspace_request("w"))).ok());
    oks.push_back((co_await session.invite_to_workspace(invite_request("a", "b"))).ok());
    oks.push_back((co_await services.workspace.list_buffers()).ok());
    oks.push_back((co_await services.workspace.list_users()).ok());
    oks.push_back((co_await services.workspace.list_buffer_users(buffer_node("p"))).ok());
    oks.push_back((co_await services.workspace.access_buffer(buffer_node("p"))).ok());
    oks.push_back((co_await services.workspace.create_buffer(buffer_node("p"))).ok());
    oks.push_back((co_await services.workspace.delete_buffer(buffer_node("p"))).ok());
    // The test server takes a path ending in "/Attach" for a stream and sends no message on it, so
    // only the opening of the three streams is checked.
    auto events = co_await services.workspace.attach();
    oks.push_back(events.ok());
    // `op_tx` is unused but stays in scope until the coroutine ends, which keeps the sending side
    // open while the remaining calls are made.
    auto [op_tx, op_rx] = runtime::channel<proto::Operation>(256);
    // The buffer token is passed with this one call, unlike the session and workspace tokens,
    // which the interceptor adds. Only the "/buffer.Buffer/Attach" row therefore expects "b-1".
    Metadata buffer_md;
    insert_metadata(buffer_md, "buffer", "b-1");
    auto ops = co_await services.buffer.attach(std::move(op_rx), std::move(buffer_md));
    oks.push_back(ops.ok());
    auto [cur_tx, cur_rx] = runtime::channel<proto::CursorPosition>(128);
    auto cursors = co_await services.cursor.attach(std::move(cur_rx));
    oks.push_back(cursors.ok());
    for (std::size_t i = 0; i < oks.size(); ++i) EXPECT_TRUE(oks[i]) << "call " << i;
  }());

  struct Want {
    const char* path;
    const char* session;
    const char* workspace;
    const char* buffer;
  };
  // Auth calls expect no token because `AuthClient` is built without an interceptor. Refresh does
  // send "s-1", but as its request message, not as metadata.
  const Want want[] = {
      {"/auth.Auth/Login", "<absent>", "<absent>", "<absent>"},
      {"/auth.Auth/Refresh", "<absent>", "<absent>", "<absent>"},
      {"/session.Session/ListWorkspaces", "s-1", "<absent>", "<absent>"},
      {"/session.Session/AccessWorkspace", "s-1", "<absent>", "<absent>"},
      {"/session.Session/CreateWorkspace", "s-1", "<absent>", "<absent>"},
      {"/session.Session/DeleteWorkspace", "s-1", "<absent>", "<absent>"},
      {"/session.Session/InviteToWorkspace", "s-1", "<absent>", "<absent>"},
      {"/workspace.Workspace/ListBuffers", "s-1", "w-1", "<absent>"},
      {"/workspace.Workspace/ListUsers", "s-1", "w-1", "<absent>"},
      {"/workspace.Workspace/ListBufferUsers", "s-1", "w-1", "<absent>"},
      {"/workspace.Workspace/AccessBuffer", "s-1", "w-1", "<absent>"},
      {"/workspace.Workspace/CreateBuffer", "s-1", "w-1", "<absent>"},
      {"/workspace.Workspace/DeleteBuffer", "s-1", "w-1", "<absent>"},
      {"/workspace.Workspace/Attach", "s-1", "w-1", "<absent>"},
      {"/buffer.Buffer/Attach", "s-1", "w-1", "b-1"},
      {"/cursor.Cursor/Attach", "s-1", "w-1", "<absent>"},
  };
  const auto calls = server.calls();
  // A fatal check, since the loop below indexes `want` by the position in `calls`.
  ASSERT_EQ(calls.size(), std::size(want));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, want[i].path);
    EXPECT_EQ(value_of(calls[i], "session"), want[i].session) << want[i].path;
    EXPECT_EQ(value_of(calls[i], "workspace"), want[i].workspace) << want[i].path;
    EXPECT_EQ(value_of(calls[i], "buffer"), want[i].buffer) << want[i].path;
  }
}

// Each `call_both` makes three calls in a fixed order: session, first workspace, second workspace.
// Four rounds give the 12 records, and records 3 to 5 are the first to carry "s-2".
TEST(ServiceCalls, TokensAreCheckedIndependentlyAndRefreshesReachLaterCalls) {
  TestServer server;
  Channel channel = open_channel(server);
  Tokens tokens;
  SessionClient session(channel, SessionInterceptor(tokens.session.channel()));
  Services services = make_services(channel, tokens);
  // A second workspace from the same client: its own token, the shared session token.
  TokenHolder other_workspace(token_message("w-2"));
  WorkspaceClient other(channel, WorkspaceInterceptor(tokens.session.channel(), other_workspace.channel()));

  auto call_both = [&]() {
    run([&]() -> asio::awaitable<void> {
      auto a = co_await session.list_workspaces();
      auto b = co_await services.workspace.list_users();
      auto c = co_await other.list_users();
      EXPECT_TRUE(a.ok() && b.ok() && c.ok());
    }());
  };

  call_both();
  tokens.session.set(token_message("s-2"));
  call_both();
  // In this round (records 6 to 8) the session entry is missing everywhere, while the workspace
  // entries are still sent: "" for the first workspace and "w-2" for the second. One bad token
  // does not take the other with it.
  tokens.session.set(token_message("line\nfeed"));  // invalid: left out, the call still goes
  tokens.workspace.set(token_message(""));          // empty: sent as it is
  call_both();
  // Valid text, but not a header grpc can send (it would abort the process on it): left
  // out like an invalid one, and the calls still go.
  tokens.session.set(token_message("tab\tand caf\xc3\xa9"));
  // Tabs and bytes from 0x80 up pass `is_valid_metadata_value`, as the ByteRule test shows, so
  // this round covers a narrower condition applied when the header is attached.
  tokens.workspace.set(token_message("w-\xc3\xa9"));
  call_both();

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 12u);
  const char* want_session[] = {"s-1",      "s-1",      "s-1",      "s-2",      "s-2",      "s-2",
                                "<absent>", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>"};
  // Every third entry stays "w-2": changes to the first workspace's token never reach the client
  // that has its own holder.
  const char* want_workspace[] = {"<absent>", "w-1", "w-2", "<absent>", "w-1",      "w-2",
                                  "<absent>", "",    "w-2", "<absent>", "<absent>", "w-2"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(value_of(calls[i], "session"), want_session[i]) << i;
    EXPECT_EQ(value_of(calls[i], "workspace"), want_workspace[i]) << i;
  }
}

// The client's own refusal of a call on a channel that cannot take it is Unknown; a
// status the server sends keeps its code, Unavailable included.
TEST(ServiceCalls, ChannelNotReadyIsUnknownAndServerStatusesKeepTheirCode) {
  // The temporary server is gone at the end of its statement, leaving a port number on which this
  // test no longer listens.
  int gone_port = 0;
  { gone_port = TestServer().port(); }
  // `describe` succeeds with nobody listening, where the test needs a channel whose failure
  // appears only at the first call.
  auto dead = Channel::describe("http://127.0.0.1:" + std::to_string(gone_port), /*own_connection=*/true);
  ASSERT_TRUE(dead.ok());
  Tokens tokens;
  SessionClient dead_session(*dead, SessionInterceptor(tokens.session.channel()));
  Services dead_services = make_services(*dead, tokens);

  TestServer server;
  // Refusals are looked up when a call arrives, so they must be registered before the calls.
  // UNAVAILABLE is the code grpc itself uses for a failed connection, which makes it the one most
  // easily confused with the client's own refusal.
  server.refuse(method::kListWorkspaces, grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  server.refuse(method::kWorkspaceAttach, grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  Channel channel = open_channel(server);
  SessionClient session(channel, SessionInterceptor(tokens.session.channel()));
  Services services = make_services(channel, tokens);

  run([&]() -> asio::awaitable<void> {
    std::vector<grpc::Status> dead_calls;
    auto unary = co_await dead_session.list_workspaces();
    // An unexpected success is stored as OK, so it fails the UNKNOWN comparison below without
    // `error()` being read on a good result.
    dead_calls.push_back(unary.ok() ? grpc::Status::OK : unary.error());
    auto events = co_await dead_services.workspace.attach();
    dead_calls.push_back(events.ok() ? grpc::Status::OK : events.error());
    auto [tx, rx] = runtime::channel<proto::CursorPosition>(1);
    auto cursors = co_await dead_services.cursor.attach(std::move(rx));
    dead_calls.push_back(cursors.ok() ? grpc::Status::OK : cursors.error());
    for (const auto& status : dead_calls) EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);

    auto busy = co_await session.list_workspaces();
    EXPECT_FALSE(busy.ok());
    if (!busy.ok()) {
      EXPECT_EQ(busy.error().error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(busy.error().error_message(), "busy");
    }
    // The refusal comes before any headers, so it is the result of `attach` itself and not of a
    // later read from the stream.
    auto busy_stream = co_await services.workspace.attach();
    EXPECT_FALSE(busy_stream.ok());
    if (!busy_stream.ok()) {
      EXPECT_EQ(busy_stream.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    }
  }());
}

TEST(MetadataValues, ByteRule) {
  struct Case {
    std::string value;
    bool valid;
  };
  // Tab is the one control character accepted here; line feed, carriage return, NUL, 0x1f and 0x7f
  // are refused. High bytes pass even when they are not UTF-8, as "\x80\xff" shows. The NUL case
  // needs its explicit length: built from the bare literal, the string would stop at "a" and be
  // valid.
  const Case cases[] = {
      {"", true},           {"abc-123_~!", true}, {"a\tb", true},  {"caf\xc3\xa9", true}, {"\x80\xff", true},
      {"a\nb", false},      {"a\rb", false},      {"\x7f", false}, {std::string("a\0b", 3), false},
      {"\x1f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_metadata_value(c.value), c.valid) << c.value;

  EXPECT_TRUE(check_buffer_token("fine").ok());
  auto bad = check_buffer_token("secret\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error().error_message().rfind("failed representing token to string: ", 0), 0u);
  // The message must explain the failure without repeating the token.
  EXPECT_EQ(bad.error().error_message().find("secret"), std::string::npos);
}

TEST(MetadataValues, InsertReplacesTheKey) {
  Metadata md;
  insert_metadata(md, "session", "a");
  insert_metadata(md, "buffer", "b");
  insert_metadata(md, "session", "c");
  ASSERT_EQ(md.size(), 2u);
  // Replacing drops the old entry and appends the new one, so "buffer" moves to the front.
  // Overwriting in place would have left "session" first.
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>("buffer", "b")));
  EXPECT_EQ(md[1], (std::pair<std::string, std::string>("session", "c")));
}

TEST(TokenHolder, ReadersSeeReplacementsAndOutliveTheHolder) {
  TokenReceiver reader;
  {
    TokenHolder holder(token_message("t1"));
    // The reader is taken before the token changes, yet sees "t2", and still does once the holder
    // is destroyed: it shares the current value and keeps it alive.
    reader = holder.channel();
    EXPECT_EQ(holder.get().token(), "t1");
    holder.set(token_message("t2"));
    EXPECT_EQ(holder.get().token(), "t2");
    EXPECT_EQ(reader.get().token(), "t2");
  }
  EXPECT_EQ(reader.get().token(), "t2");
}

TEST(DebugTexts, HandlesNameTheirInterceptorAndShowNoToken) {
  auto channel = Channel::describe("http://127.0.0.1:5", false);
  ASSERT_TRUE(channel.ok());
  Tokens tokens;
  tokens.session.set(token_message("very-secret-session"));
  AuthClient auth(*channel);
  SessionClient session(*channel, SessionInterceptor(tokens.session.channel()));
  Services services = make_services(*channel, tokens);

  // The target is printed without its scheme; `tls` carries that information instead.
  EXPECT_EQ(auth.debug(), "AuthClient { inner: Channel { target: \"127.0.0.1:5\", tls: false } }");
  EXPECT_EQ(session.debug(),
            "SessionClient { inner: Intercepted { channel: Channel { target: \"127.0.0.1:5\", tls: false }, "
            "interceptor: velmar::network::SessionInterceptor } }");
  const std::string s = services.debug();
  EXPECT_EQ(s.rfind("Services { workspace: WorkspaceClient { ", 0), 0u);
  EXPECT_NE(s.find(", buffer: BufferClient { "), std::string::npos);
  EXPECT_NE(s.find(", cursor: CursorClient { "), std::string::npos);
  EXPECT_NE(s.find("velmar::network::WorkspaceInterceptor"), std::string::npos);

  const std::string holder = tokens.session.debug();
  EXPECT_EQ(holder.rfind("InternallyMutable { getter: ", 0), 0u);
  EXPECT_NE(holder.find(", setter: "), std::string::npos);
  for (const std::string& text : {holder, s, session.debug()}) {
    EXPECT_EQ(text.find("very-secret-session"), std::string::npos);
    // "w-1" is the workspace token from `Tokens`, so both kinds of token are searched for in each
    // text.
    EXPECT_EQ(text.find("w-1"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmar::network
