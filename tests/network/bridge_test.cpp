#include "network/grpc_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "log/log.hpp"
#include "log/sink.hpp"
#include "network/messages.hpp"
#include "network/transport_log.hpp"
#include "runtime/driver.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/coroutines.hpp"
#include "test_server.hpp"

namespace velmar::network {
namespace {

using namespace std::chrono_literals;
using velmar::testing::TestServer;
using velmar::testing::run;
using velmar::testing::sleep_for;

template <class R>
std::string why(const R& r) {
  if (r.ok()) return std::string();
  return debug_text(r.error());
}

asio::awaitable<Channel> connected(std::string endpoint) {
  auto channel = co_await Channel::open(endpoint, /*own_connection=*/true);
  EXPECT_TRUE(channel.ok()) << why(channel);
  co_return std::move(channel).value();
}

TEST(GrpcBridge, BidiStreamCarriesMessagesBothWaysAndEndsCleanly) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto [tx, rx] = runtime::channel<proto::Operation>(4);
    auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Echo", {}, std::move(rx));
    EXPECT_TRUE(stream.ok());
    for (const char* data : {"a", "", "ccc"}) {
      {
      const bool sent_ok = co_await tx.send(operation_message(data));
      EXPECT_TRUE(sent_ok);
    }
      auto item = co_await stream->recv();
      EXPECT_TRUE(item && item->ok());
      if (item && item->ok()) {
        EXPECT_EQ(item->value().data(), data);
      }
    }
    // Dropping the last sender half-closes; the server then ends the call OK.
    { auto gone = std::move(tx); }
    auto end = co_await stream->recv();
    EXPECT_FALSE(end.has_value());
  }());
}

TEST(GrpcBridge, ReplyStreamTakesPartInASelect) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto [tx, rx] = runtime::channel<proto::Operation>(1);
    auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Echo", {}, std::move(rx));
    EXPECT_TRUE(stream.ok());
    auto [idle_tx, idle_rx] = runtime::unbounded_channel<int>();
    auto next = [&]() { return runtime::select_biased(idle_rx, *stream); };
    {
      const bool sent = co_await tx.send(operation_message("via select"));
      EXPECT_TRUE(sent);
    }
    auto got = co_await next();
    EXPECT_EQ(got.index(), 1u);
    if (got.index() == 1) {
      auto& item = std::get<1>(got);
      EXPECT_TRUE(item && item->ok() && item->value().data() == "via select");
    }
    { auto gone = std::move(tx); }
    auto end = co_await next();
    EXPECT_EQ(end.index(), 1u);
    if (end.index() == 1) {
      EXPECT_FALSE(std::get<1>(end).has_value());
    }
  }());
}

TEST(GrpcBridge, ServerStreamingSendsOneRequestThenHalfCloses) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto stream = co_await server_streaming_call<proto::Operation>(channel, "/test.Echo/Echo", {},
                                                                   operation_message("once"));
    EXPECT_TRUE(stream.ok());
    auto item = co_await stream->recv();
    EXPECT_TRUE(item && item->ok() && item->value().data() == "once");
    {
      auto end = co_await stream->recv();
      EXPECT_FALSE(end.has_value());
    }
  }());
}

TEST(GrpcBridge, ErrorStatusesSurface) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());

    // A failure after the headers is the stream's last item.
    auto [tx, rx] = runtime::channel<proto::Operation>(1);
    auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Fail", {}, std::move(rx));
    EXPECT_TRUE(stream.ok());
    {
      const bool sent_ok = co_await tx.send(operation_message("x"));
      EXPECT_TRUE(sent_ok);
    }
    auto item = co_await stream->recv();
    EXPECT_TRUE(item && !item->ok());
    if (item && !item->ok()) {
      EXPECT_EQ(item->error().error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(item->error().error_message(), "gone");
    }
    {
      auto end = co_await stream->recv();
      EXPECT_FALSE(end.has_value());
    }

    // A refusal before any headers fails the call itself.
    auto [tx2, rx2] = runtime::channel<proto::Operation>(1);
    auto refused = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Refuse", {}, std::move(rx2));
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }

    // A reply that does not decode is an Internal item naming the field; the stream goes on.
    auto [tx3, rx3] = runtime::channel<proto::Operation>(2);
    auto typed = co_await bidi_call<proto::BufferNode>(channel, "/test.Echo/Echo", {}, std::move(rx3));
    EXPECT_TRUE(typed.ok());
    {
      const bool sent_ok = co_await tx3.send(operation_message("\xC3\x28"));
      EXPECT_TRUE(sent_ok);
    }  // echoed back: not UTF-8 as a path
    {
      const bool sent_ok = co_await tx3.send(operation_message("ok"));
      EXPECT_TRUE(sent_ok);
    }
    auto bad = co_await typed->recv();
    EXPECT_TRUE(bad && !bad->ok());
    if (bad && !bad->ok()) {
      EXPECT_EQ(bad->error().error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_NE(bad->error().error_message().find("BufferNode.path"), std::string::npos);
    }
    auto good = co_await typed->recv();
    EXPECT_TRUE(good && good->ok() && good->value().path() == "ok");
  }());
}

TEST(GrpcBridge, RepliesKeepArrivingWhileTheReaderWaitsForSomethingElse) {
  // This thread, blocked on the task, takes each reply off the connection itself; a reply
  // that wakes nobody (its reader waits on a timer) must not hold back the ones after it.
  // Joined without run(): its watchdog's timer would wake this thread every 20 ms.
  TestServer server;
  runtime::spawn([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto [tx, rx] = runtime::channel<proto::Operation>(4);
    auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Echo", {}, std::move(rx));
    CO_ASSERT_TRUE(stream.ok());
    for (const char* text : {"a", "b", "c"}) {
      const bool sent_ok = co_await tx.send(operation_message(text));
      EXPECT_TRUE(sent_ok);
    }
    co_await velmar::testing::sleep_for(std::chrono::milliseconds(200));
    std::string arrived;
    for (auto item = stream->try_recv(); item.value; item = stream->try_recv()) {
      if (item.value->ok()) arrived += item.value->value().data();
    }
    EXPECT_EQ(arrived, "abc");
  }()).join();
}

TEST(GrpcBridge, WriterWaitsWhileTheQueueIsFull) {
  TestServer server;
  constexpr int kMessages = 48;
  const std::string big(1 << 20, 'x');
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto [tx, rx] = runtime::channel<proto::Operation>(2);
    auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Held", {}, std::move(rx));
    EXPECT_TRUE(stream.ok());

    auto sent = std::make_shared<std::atomic<int>>(0);
    auto producer = runtime::spawn([](runtime::Sender<proto::Operation> tx, std::string big,
                                      std::shared_ptr<std::atomic<int>> sent) -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        if (!co_await tx.send(operation_message(big))) co_return;
        sent->fetch_add(1);
      }
    }(std::move(tx), big, sent));

    // The server reads nothing: the transport's windows fill, then the queue, then the
    // producer waits in send().
    int before = -1;
    while (before != sent->load()) {
      before = sent->load();
      co_await sleep_for(200ms);
    }
    EXPECT_LT(sent->load(), kMessages);
    EXPECT_FALSE(producer.is_finished());

    server.release();
    for (int i = 0; i < kMessages; ++i) {
      auto item = co_await stream->recv();
      EXPECT_TRUE(item && item->ok() && item->value().data().size() == big.size()) << i;
    }
    co_await producer.wait();
    EXPECT_EQ(sent->load(), kMessages);
  }());
}

TEST(GrpcBridge, RequestsSentWhileAWriteIsOutGoInOrderAndWrittenWaitsForThem) {
  // A burst outruns grpc's write completions, so most requests wait for the write
  // before them; the half-close right after the last one waits too.
  TestServer server;
  constexpr int kMessages = 300;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto [tx, rx] = runtime::unbounded_channel<proto::Operation>();
    auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Echo", {}, std::move(rx));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(tx.send(operation_message(std::to_string(i))));
    { auto gone = std::move(tx); }
    co_await stream->written();
    for (int i = 0; i < kMessages; ++i) {
      auto item = co_await stream->recv();
      EXPECT_TRUE(item && item->ok() && item->value().data() == std::to_string(i)) << i;
    }
    auto end = co_await stream->recv();
    EXPECT_FALSE(end.has_value()) << "the half-close ends the call cleanly";
  }());
}

TEST(GrpcBridge, DroppingTheStreamCancelsTheCall) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto [tx, rx] = runtime::channel<proto::Operation>(1);
    {
      auto stream = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Echo", {}, std::move(rx));
      EXPECT_TRUE(stream.ok());
      {
      const bool sent_ok = co_await tx.send(operation_message("a"));
      EXPECT_TRUE(sent_ok);
    }
      auto item = co_await stream->recv();
      EXPECT_TRUE(item && item->ok());
    }
    // The writer stops and drops its end, so the request stream refuses further sends.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      const bool sent = co_await tx.send(operation_message("late"));
      refused = !sent;
      if (!refused) co_await sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
  }());
  server.wait_cancellations(1);
  EXPECT_EQ(server.cancellations(), 1);
}

TEST(GrpcBridge, UnaryCallsCarryTheirMetadata) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    Metadata metadata;
    metadata.emplace_back("k", "v");
    metadata.emplace_back("session", "");
    auto reply = co_await unary_call<proto::Empty>(channel, "/x.Y/Unary", std::move(metadata), workspace_request("w"));
    EXPECT_TRUE(reply.ok()) << why(reply);
  }());
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/x.Y/Unary");
  EXPECT_EQ(calls[0].metadata.count("k"), 1u);
  ASSERT_EQ(calls[0].metadata.count("session"), 1u);
  EXPECT_EQ(calls[0].metadata.find("session")->second, "");
}

TEST(GrpcBridge, AddressesAndConnectFailuresAreTransportErrors) {
  for (const char* bad : {"https://:50053", "http://a host:1", "ftp://h:1", "http://h", "http://h:99999",
                          "http://::1:7", "http://h:1/path", "http://u@h:1", "http://h:x"}) {
    auto c = Channel::describe(bad, false);
    EXPECT_FALSE(c.ok()) << bad;
    if (!c.ok()) {
      EXPECT_EQ(c.error().kind, TransportError::Kind::InvalidUri) << bad;
    }
  }
  for (const char* good : {"http://127.0.0.1:0", "https://example.org:443", "http://[::1]:7", "http://h:1/"}) {
    EXPECT_TRUE(Channel::describe(good, false).ok()) << good;
  }
  // Nobody listens on the port a finished server had.
  int port = 0;
  { port = TestServer().port(); }
  auto result = run([&]() -> asio::awaitable<Result<Channel, TransportError>> {
    co_return co_await Channel::open("http://127.0.0.1:" + std::to_string(port), true);
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransportError::Kind::Connect);
  EXPECT_EQ(display_text(ConnectionError(result.error())).rfind("transport error: ", 0), 0u);
}

// A channel is a cheap handle; connecting must not depend on the copy it was started on.
TEST(GrpcBridge, ConnectOutlivesTheHandleItWasStartedOn) {
  TestServer server;
  int gone_port = 0;
  { gone_port = TestServer().port(); }
  for (const std::string& endpoint : {server.http(), "http://127.0.0.1:" + std::to_string(gone_port)}) {
    auto handle = std::make_unique<Channel>(Channel::describe(endpoint, true).value());
    auto connecting = runtime::spawn(handle->connect());  // starts once the handle is gone
    handle.reset();
    Result<void, TransportError> connected = connecting.join();
    EXPECT_EQ(connected.ok(), endpoint == server.http()) << endpoint;
  }
}

// The address is usually a fresh text (Config::endpoint() makes one); opening must not
// read it after the call that made the task has returned.
TEST(GrpcBridge, OpenKeepsItsOwnAddress) {
  TestServer server;
  const std::string endpoint = server.http() + "/";  // too long to sit inside the string
  auto opening = runtime::spawn(Channel::open(std::string(endpoint), true));  // starts once the text is gone
  const std::string reuse(endpoint.size(), 'z');  // takes the freed text's memory
  auto channel = opening.join();
  EXPECT_TRUE(channel.ok()) << why(channel);
}

// A unary call that the server ends OK without any reply message is a failure, not a
// reply of defaults (an empty token, an empty list).
TEST(GrpcBridge, UnaryReplyWithoutMessageIsInternal) {
  TestServer server;
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    // The test server answers a path ending in /Attach with no message at all.
    auto reply = co_await unary_call<proto::Token>(channel, "/test.Silent/Attach", {}, proto::Empty{});
    EXPECT_FALSE(reply.ok());
    if (!reply.ok()) {
      EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INTERNAL);
    }
    // A reply message of zero bytes is a reply (an Empty).
    auto empty = co_await unary_call<proto::Empty>(channel, "/x.Y/Unary", {}, proto::Empty{});
    EXPECT_TRUE(empty.ok()) << why(empty);
  }());
}

// The client neither compresses nor announces compressions it would accept: grpc's own
// header trace shows what the request carries.
TEST(GrpcBridge, RequestsAnnounceNoCompression) {
  auto capture = std::make_shared<log::Capture>();
  ASSERT_TRUE(log::install(std::make_unique<log::CaptureSink>(capture), log::Level::Debug));
  TestServer server;
  route_transport_logs();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  grpc_tracer_set_enabled("http", 1);
  run([&]() -> asio::awaitable<void> {
    Channel channel = co_await connected(server.http());
    auto reply = co_await unary_call<proto::Empty>(channel, "/x.Y/Unary", {}, proto::Empty{});
    EXPECT_TRUE(reply.ok()) << why(reply);
  }());
  grpc_tracer_set_enabled("http", 0);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);

  std::vector<std::string> announced;
  for (const auto& line : capture->lines()) {
    // The request's own headers, not the server's answer.
    if (line.find("SEND_INITIAL_METADATA") != std::string::npos && line.find(":path: /x.Y/Unary") != std::string::npos) {
      announced.push_back(line);
    }
  }
  ASSERT_FALSE(announced.empty()) << "the header trace shows no request headers";
  for (const auto& line : announced) {
    EXPECT_EQ(line.find("gzip"), std::string::npos) << line;
    EXPECT_EQ(line.find("deflate"), std::string::npos) << line;
  }
}

// Opens a stream whose server reads nothing, leaves a send waiting on it and a driver
// thread running, and exits the process.
[[noreturn]] void exit_with_calls_open() {
  TestServer server;
  auto [tx, rx] = runtime::channel<proto::Operation>(1);
  auto stream = run([&]() -> asio::awaitable<ReplyStream<proto::Operation>> {
    Channel channel = co_await connected(server.http());
    auto s = co_await bidi_call<proto::Operation>(channel, "/test.Echo/Held", {}, std::move(rx));
    co_return std::move(s).value();
  }());
  auto pending = runtime::spawn([](runtime::Sender<proto::Operation> tx) -> asio::awaitable<void> {
    for (;;) {
      if (!co_await tx.send(operation_message(std::string(1 << 16, 'y')))) co_return;
    }
  }(std::move(tx)));
  static runtime::Driver* driver = new runtime::Driver();
  (void)driver;
  std::this_thread::sleep_for(100ms);
  std::exit(0);
}

TEST(GrpcBridgeDeathTest, ProcessExitsCleanlyWithCallsOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_calls_open(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmar::network
