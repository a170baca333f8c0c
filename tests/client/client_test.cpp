// Client::connect, refresh and current_user against a real velmar-test-server.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/client.hpp"
#include "server_process.hpp"
#include "support/cares_leak.hpp"
#include "support/server_login.hpp"

namespace velmar {
namespace {

using testing::config_for;
using testing::run;
using testing::TestCertificate;
using testing::TestServerProcess;

// An empty prefix matches every text, which the case with a plain client on a TLS server relies
// on.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The certificate is shared by the whole suite because the roots path is set once for the process:
// a new certificate for each test would not be picked up after the first TLS channel has read the
// file.
class Login : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new TestCertificate();
    // Read when the first TLS channel is made, which no test has done yet.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", cert_->cert_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }
  static TestCertificate* cert_;
};
TestCertificate* Login::cert_ = nullptr;

// Three servers cover the ways to fail: one without TLS, one whose certificate the client trusts
// and one whose certificate it does not. Each failed connect() must return an error whose text
// tells the causes apart.
TEST_F(Login, FailuresMakeNoClient) {
  TestServerProcess plain({"--user", "alice:pw"});
  TestServerProcess tls({"--user", "alice:pw", "--tls-cert", cert_->cert_file(), "--tls-key", cert_->key_file()});
  // A certificate the client's roots do not hold.
  TestCertificate stranger;
  TestServerProcess untrusted(
      {"--user", "alice:pw", "--tls-cert", stranger.cert_file(), "--tls-key", stranger.key_file()});
  struct Case {
    const char* what;
    Config config;
    std::string prefix;
    std::string needle;  // somewhere in the text, when not empty
  };
  Config empty_host = config_for(plain, "alice", "pw");
  empty_host.host = "";
  Config nobody = config_for(plain, "alice", "pw");
  nobody.port = 1;  // a privileged port nothing of the test listens on
  // Left open on purpose: a case either completes it to the whole message, ending in }, or adds
  // only the address and lets the reason follow.
  const std::string connect = "transport error: TransportError { kind: Connect, source: \"could not connect to ";
  const Case cases[] = {
      {"wrong password", config_for(plain, "alice", "nope"), "server rejected connection attempt: ", ""},
      {"unknown user", config_for(plain, "mallory", "pw"), "server rejected connection attempt: ", ""},
      // A closed port says no more than that.
      {"nothing listening", nobody, connect + "127.0.0.1:1\" }", ""},
      {"empty host", empty_host, "transport error: ", ""},
      {"plain client, TLS server", config_for(tls, "alice", "pw", false), "", ""},
      // A TLS failure must not read as a closed port: the handshake's own reason follows.
      {"TLS client, plain server", config_for(plain, "alice", "pw", std::nullopt),
       connect + "127.0.0.1:" + std::to_string(plain.port()) + ": ", "handshake"},
      {"TLS client, untrusted certificate", config_for(untrusted, "alice", "pw", true),
       connect + "127.0.0.1:" + std::to_string(untrusted.port()) + ": ", "handshake"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      auto client = co_await Client::connect(c.config);
      EXPECT_FALSE(client.ok()) << c.what;
      // EXPECT_FALSE does not leave the loop, and there is no error to read from a successful
      // result.
      if (client.ok()) continue;
      const std::string text = display_text(client.error());
      EXPECT_TRUE(starts_with(text, c.prefix)) << c.what << ": " << text;
      // A prefix ending in } is a complete message, so the text must be equal to it. This is how
      // the closed port case checks that no further reason is added.
      if (!c.prefix.empty() && c.prefix.back() == '}') {
        EXPECT_EQ(text, c.prefix) << c.what;
      }
      // Lowered so that the search for "handshake" does not depend on the capitals in the
      // library's wording. An empty needle is found in any text.
      std::string lower = text;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(lower.find(c.needle), std::string::npos) << c.what << ": " << text;
      if (std::string(c.what) == "wrong password") {
        EXPECT_NE(text.find("RemoteError(Status { code: Unauthenticated"), std::string::npos) << text;
      }
      // The refused password must not be repeated in the error text.
      EXPECT_EQ(text.find("nope"), std::string::npos) << text;
    }
  }());
}

// Connects with the certificate named in the roots file and then makes one more call, so that both
// the login and a later session call are shown to work over TLS.
TEST_F(Login, TlsWithTheTestCertificateSucceeds) {
  TestServerProcess tls({"--user", "alice:pw", "--tls-cert", cert_->cert_file(), "--tls-key", cert_->key_file()});
  run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(config_for(tls, "alice", "pw", true));
    CO_ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->current_user().name, "alice");
    auto owned = co_await client->list_workspaces(true);
    EXPECT_TRUE(owned.ok());
  }());
}

// Follows one token through a refused and a successful refresh. The client and the workspace
// joined earlier have to share the renewed token, and neither may show a token in its debug text.
TEST(Session, RefreshRenewsTheTokenEveryLaterCallCarries) {
  TestServerProcess server({"--user", "alice:secret-pw"});
  run([&]() -> asio::awaitable<void> {
    auto connected = co_await Client::connect(config_for(server, "alice", "secret-pw"));
    CO_ASSERT_TRUE(connected.ok());
    Client client = *connected;
    const User before = client.current_user();
    EXPECT_EQ(before.name, "alice");
    const std::string old_token = client.inner()->claims.get().token();
    CO_ASSERT_FALSE(old_token.empty());

    // Builds the text anew on each call, so the later checks see the client as it is after the
    // refresh.
    auto shown = [&] { return debug_text(client); };
    EXPECT_NE(shown().find("password: ********"), std::string::npos) << shown();
    EXPECT_EQ(shown().find("secret-pw"), std::string::npos);
    EXPECT_EQ(shown().find(old_token), std::string::npos);

    auto created = co_await client.create_workspace("ws");
    CO_ASSERT_TRUE(created.ok());
    auto joined = co_await client.attach_workspace("ws");
    CO_ASSERT_TRUE(joined.ok());
    Workspace ws = *joined;

    // Refused: nothing changes, and the next refresh sends the old token, which the
    // server still takes.
    server.command("hook Refresh reject UNAVAILABLE try later");
    auto refused = co_await client.refresh();
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(starts_with(display_text(refused.error()), "server rejected procedure with error code: "));
    EXPECT_EQ(client.inner()->claims.get().token(), old_token);
    auto renewed = co_await client.refresh();
    CO_ASSERT_TRUE(renewed.ok());
    const std::string new_token = client.inner()->claims.get().token();
    EXPECT_NE(new_token, old_token);

    // The server has retired the old token, so these succeed only with the new one in
    // "session": a session call, and a call of the workspace joined before the refresh.
    auto owned = co_await client.list_workspaces(true);
    EXPECT_TRUE(owned.ok()) << (owned.ok() ? "" : display_text(owned.error()));
    // The workspace was joined with the old token. If it had kept a copy of its own, this call
    // would now be refused.
    auto users = co_await ws.fetch_users();
    EXPECT_TRUE(users.ok()) << (users.ok() ? "" : display_text(users.error()));
    auto buffer = co_await ws.create_buffer("after-refresh.txt");
    EXPECT_TRUE(buffer.ok()) << (buffer.ok() ? "" : display_text(buffer.error()));

    // A refresh renews the token but must leave the user as it was at login.
    EXPECT_EQ(client.current_user(), before);
    EXPECT_NE(shown().find("password: ********"), std::string::npos);
    EXPECT_EQ(shown().find(new_token), std::string::npos);
    EXPECT_EQ(shown().find(old_token), std::string::npos);
    EXPECT_EQ(debug_text(ws).find(new_token), std::string::npos);
  }());
}

}  // namespace
}  // namespace velmar
