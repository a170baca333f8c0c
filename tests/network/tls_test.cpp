// The bridge over TLS, against certificates made for this run only (never stored).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"
#include "runtime/task.hpp"
#include "support/cares_leak.hpp"
#include "support/coroutines.hpp"
#include "test_server.hpp"

namespace velmar::network {
namespace {

using velmar::testing::TestServer;
using velmar::testing::run;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct KeyPair {
  std::string key;
  std::string chain;
};

// The certificates are made once for the whole suite and shared through `dir_`. They differ in
// just the property under test: "local" has the right names and a trusted issuer, "other" only the
// issuer, "stranger" only the names.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because `mkdtemp` replaces the X's in place.
    char tmpl[] = "/tmp/velmar-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_.string();
    // The outer spaces matter, as this is pasted between other arguments. `-nodes` leaves the keys
    // unencrypted, so openssl asks for no passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Every command gets a new shell, hence the repeated `cd`. Its output is discarded, so the
    // failure message names the command.
    auto sh = [&](const std::string& cmd) {
      ASSERT_EQ(std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    // The CA flag and the certificate-signing usage let verifiers accept this certificate as the
    // issuer of the leaves.
    sh("openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 1 -subj '/CN=velmar test CA' "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    auto leaf = [&](const std::string& name, const std::string& san) {
      sh("openssl req" + ec + "-keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name + "'");
      // The names go in through an extension file because `openssl x509 -req` does not copy
      // extensions from the request by default. The temporary stream closes at the end of this
      // statement, so the file is complete before openssl reads it.
      std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << san << "\n";
      sh("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out " + name +
         ".pem -extfile " + name + ".ext");
    };
    // The stream test connects by address and by name, so both must be listed; an address is
    // matched against an IP entry, not a DNS one.
    leaf("local", "DNS:localhost,IP:127.0.0.1");
    leaf("other", "DNS:other.example");
    sh("openssl req -x509" + ec + "-keyout stranger.key -out stranger.pem -days 1 -subj '/CN=localhost' "
       "-addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    // Read once, when the first TLS channel is made: before any test runs.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::shared_ptr<grpc::ServerCredentials> server_creds(const std::string& name) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({read_file(dir_ / (name + ".key")), read_file(dir_ / (name + ".pem"))});
    return grpc::SslServerCredentials(opts);
  }

  static std::string https(const TestServer& s, const char* host = "127.0.0.1") {
    return std::string("https://") + host + ":" + std::to_string(s.port());
  }

  static inline fs::path dir_;
};

TEST_F(Tls, StreamsWorkOverAVerifiedConnection) {
  TestServer server(server_creds("local"));
  run([&]() -> asio::awaitable<void> {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto channel = co_await Channel::open(https(server, host), true);
      EXPECT_TRUE(channel.ok()) << host << ": " << (channel.ok() ? std::string() : debug_text(channel.error()));
      if (!channel.ok()) continue;
      EXPECT_NE(channel->debug().find("tls: true"), std::string::npos);

      auto [tx, rx] = runtime::channel<proto::Operation>(2);
      auto stream = co_await bidi_call<proto::Operation>(*channel, "/test.Echo/Echo", {}, std::move(rx));
      EXPECT_TRUE(stream.ok());
      for (const char* data : {"over", "tls"}) {
        const bool sent = co_await tx.send(operation_message(data));
        EXPECT_TRUE(sent);
        auto item = co_await stream->recv();
        EXPECT_TRUE(item && item->ok() && item->value().data() == data);
      }
      { auto gone = std::move(tx); }
      // With the sender gone the client half-closes, the server finishes with OK, and the stream
      // ends with no item. A failure status would arrive as an item holding an error, as in the
      // next case.
      auto end = co_await stream->recv();
      EXPECT_FALSE(end.has_value());

      auto [tx2, rx2] = runtime::channel<proto::Operation>(1);
      auto failing = co_await bidi_call<proto::Operation>(*channel, "/test.Echo/Fail", {}, std::move(rx2));
      EXPECT_TRUE(failing.ok());
      const bool sent = co_await tx2.send(operation_message("x"));
      EXPECT_TRUE(sent);
      auto item = co_await failing->recv();
      EXPECT_TRUE(item && !item->ok() && item->error().error_code() == grpc::StatusCode::NOT_FOUND);

      auto [tx3, rx3] = runtime::channel<proto::Operation>(1);
      // Leaving the scope destroys `dropped` before `tx3`, in reverse order of declaration, so the
      // call is abandoned while its sending side is still open and the server sees a cancellation,
      // not a normal end.
      auto dropped = co_await bidi_call<proto::Operation>(*channel, "/test.Echo/Echo", {}, std::move(rx3));
      EXPECT_TRUE(dropped.ok());
    }
  }());
  // One dropped stream for each of the two hosts. The wait has no time limit, so it is skipped
  // when a failed round may have left fewer cancellations.
  if (!HasFailure()) server.wait_cancellations(2);
}

TEST_F(Tls, ServerIdentityIsAlwaysChecked) {
  TestServer wrong_name(server_creds("other"));
  TestServer untrusted(server_creds("stranger"));
  TestServer plain;
  TestServer secure(server_creds("local"));
  struct Case {
    const char* what;
    std::string endpoint;
  };
  const Case cases[] = {
      {"certificate for another name", https(wrong_name)},
      {"certificate from an unknown CA", https(untrusted)},
      {"TLS to a plain server", https(plain)},
  };
  for (const auto& c : cases) {
    auto result = run(Channel::open(c.endpoint, true));
    EXPECT_FALSE(result.ok()) << c.what;
    if (!result.ok()) {
      // The handshake failure must surface from `open`, before any call is made.
      EXPECT_EQ(result.error().kind, TransportError::Kind::Connect) << c.what;
    }
  }
  // Plain HTTP/2 to a TLS server never gets a working call.
  auto plain_to_tls = run([&]() -> asio::awaitable<bool> {
    auto channel = co_await Channel::open("http://127.0.0.1:" + std::to_string(secure.port()), true);
    // Either outcome is accepted: the open fails, or it succeeds and the call on it fails.
    if (!channel.ok()) co_return false;
    auto reply = co_await unary_call<proto::Empty>(*channel, "/x.Y/Unary", {}, proto::Empty{});
    co_return reply.ok();
  }());
  EXPECT_FALSE(plain_to_tls);
  // The server records a call as soon as it arrives, so an empty list shows that no request got
  // through.
  EXPECT_TRUE(secure.calls().empty());
}

}  // namespace
}  // namespace velmar::network
