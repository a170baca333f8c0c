// Buffer workers on real streams against the local test service: what an editor sent
// before letting go of its buffer reaches the server.
//
// The plain client of the service comes first: its names of the generated packages must
// not meet the core's namespaces of the same names.
#include "raw_client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "buffer/worker.hpp"
#include "harness.hpp"
#include "network/grpc_bridge.hpp"
#include "network/services.hpp"

namespace velmar::testing {
namespace {

// A buffer worker of a fresh replica on its own Buffer/Attach call.
asio::awaitable<std::optional<BufferController>> attach(const network::Channel& channel, const Metadata& metadata,
                                                        const std::string& path) {
  auto [tx, rx] = runtime::channel<proto::Operation>(256);
  auto stream = co_await network::bidi_call<proto::BufferEvent, proto::Operation>(
      channel, network::method::kBufferAttach, metadata, std::move(rx));
  if (!stream.ok()) {
    ADD_FAILURE() << "attach failed: " << stream.error().error_message();
    co_return std::nullopt;
  }
  co_return spawn_buffer_worker(Uuid::new_v4(), path, std::move(tx), std::move(stream).value(), "ws").controller;
}

TEST(Detach, ChangesSentJustBeforeTheControllerGoesReachTheServer) {
  TestServerProcess server({"--user", "alice:pw", "--user", "bob:pw"});
  RawClient client(server.address());
  RawUser alice = log_in(client, "alice", "pw");
  ASSERT_TRUE(alice.create_workspace("ws").ok());
  ASSERT_TRUE(alice.invite("ws", "bob").ok());
  ASSERT_TRUE(alice.access_workspace("ws").ok());
  ASSERT_TRUE(alice.create_buffer("a.txt").ok());
  RawUser bob = log_in(client, "bob", "pw");
  ASSERT_TRUE(bob.access_workspace("ws").ok());
  std::string alice_token, bob_token;
  ASSERT_TRUE(alice.access_buffer("a.txt", alice_token).ok());
  ASSERT_TRUE(bob.access_buffer("a.txt", bob_token).ok());

  std::string typed;
  for (int i = 0; i < 200; ++i) typed += static_cast<char>('a' + i % 26);
  std::string seen;
  run([&]() -> asio::awaitable<void> {
    auto channel = co_await network::Channel::open("http://" + server.address(), /*own_connection=*/true);
    CO_ASSERT_TRUE(channel.ok());
    std::optional<BufferController> writer = co_await attach(*channel, alice.buffer_md(alice_token), "a.txt");
    CO_ASSERT_TRUE(writer.has_value());
    // Typed and closed at once: nothing is served before the controller goes.
    for (std::uint32_t i = 0; i < typed.size(); ++i) EXPECT_TRUE(writer->send({i, i, typed.substr(i, 1)}).ok());
    writer.reset();

    // Another replica is sent the patches the server holds, then each new one.
    std::optional<BufferController> reader = co_await attach(*channel, bob.buffer_md(bob_token), "a.txt");
    CO_ASSERT_TRUE(reader.has_value());
    asio::steady_timer step(runtime::runtime().timer_context());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      seen = must(co_await reader->content());
      if (seen == typed || std::chrono::steady_clock::now() > deadline) break;
      step.expires_after(std::chrono::milliseconds(20));
      if (std::error_code ec = co_await runtime::wait_timer(step)) throw asio::system_error(ec);
    }
  }());
  EXPECT_EQ(seen, typed);
}

}  // namespace
}  // namespace velmar::testing
