// The transport libraries' own diagnostics land in our log, and never with header values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "log/log.hpp"
#include "log/sink.hpp"
#include "network/decode.hpp"
#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"
#include "network/transport_log.hpp"
#include "runtime/task.hpp"
#include "test_server.hpp"

namespace velmar::network {
namespace {

TEST(TransportLog, DiagnosticsGoToOurLogWithoutHeaderValues) {
  // Ask grpc for everything it can say, headers included.
  setenv("GRPC_TRACE", "all", 1);
  // gRPC reads these variables when it initialises, so they are set before the first server or
  // channel exists.
  setenv("GRPC_VERBOSITY", "debug", 1);
  auto capture = std::make_shared<log::Capture>();
  // The sink and the test share the capture, so the lines can still be read after the sink is
  // handed over. Debug level keeps the verbose lines from being filtered out.
  ASSERT_TRUE(log::install(std::make_unique<log::CaptureSink>(capture), log::Level::Debug));
  route_transport_logs();

  velmar::testing::TestServer server;
  // A server that lives only inside the next block picks a port and frees it again, so connecting
  // there is refused.
  int closed_port = 0;
  { closed_port = velmar::testing::TestServer().port(); }
  runtime::spawn([&]() -> asio::awaitable<void> {
    auto channel = co_await Channel::open(server.http(), true);
    EXPECT_TRUE(channel.ok());
    Metadata metadata;
    metadata.emplace_back("session", "tok-SECRET-1234");
    auto reply = co_await unary_call<proto::Empty>(*channel, "/x.Y/Unary", std::move(metadata), proto::Empty{});
    EXPECT_TRUE(reply.ok());
    auto refused = co_await Channel::open("http://127.0.0.1:" + std::to_string(closed_port), true);
    EXPECT_FALSE(refused.ok());
  }()).join();
  // A string field that is not UTF-8 makes protobuf complain.
  EXPECT_FALSE(decode<proto::BufferNode>(std::string("\x0A\x01\xFF", 3)).ok());

  const auto lines = capture->lines();
  bool from_grpc = false;
  bool from_protobuf = false;
  for (const auto& line : lines) {
    // Checked before the filter below, so the token must be absent from every captured line,
    // whichever module wrote it.
    EXPECT_EQ(line.find("tok-SECRET-1234"), std::string::npos) << line;
    if (line.find("velmar::network::transport") == std::string::npos) continue;
    from_grpc |= line.find("origin=grpc") != std::string::npos;
    from_protobuf |= line.find("origin=protobuf") != std::string::npos;
  }
  // Without these two checks, a log that captured nothing would pass the search for the token.
  EXPECT_TRUE(from_grpc);
  EXPECT_TRUE(from_protobuf);
}

}  // namespace
}  // namespace velmar::network
