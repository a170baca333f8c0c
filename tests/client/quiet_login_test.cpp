// A host that has not set up tracing gets nothing on its standard error from the
// transport, even when a TLS login fails in the handshake and grpc is asked (through its
// environment) for everything it can say.
//
// The logins run in a child process of their own whose standard error is a file, so that
// everything from the libraries' loading onwards is seen. The test servers stay in this
// process's care and keep its standard error: what they print is theirs, not the client's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "server_process.hpp"
#include "support/cares_leak.hpp"
#include "support/server_login.hpp"

extern "C" char** environ;

namespace velmar {
namespace {

using testing::run;
using testing::TestCertificate;
using testing::TestServerProcess;

// Set in the child only: "TLS_PORT PLAIN_PORT" of the servers the parent started.
constexpr const char* kChildPorts = "VELMAR_QUIET_LOGIN_PORTS";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Config alice_at(int port, std::optional<bool> tls) {
  Config c;
  c.username = "alice";
  c.password = "alice-pw";
  c.host = "127.0.0.1";
  c.port = static_cast<std::uint16_t>(port);
  c.tls = tls;
  return c;
}

// The child's part: a plain login to the TLS server and a TLS login to the plain one,
// both refused in the handshake.
void log_in_across_the_mismatch(const char* ports) {
  int tls_port = 0;
  int plain_port = 0;
  std::istringstream(ports) >> tls_port >> plain_port;
  ASSERT_GT(tls_port, 0);
  ASSERT_GT(plain_port, 0);
  run([&]() -> asio::awaitable<void> {
    auto plain_to_tls = co_await Client::connect(alice_at(tls_port, false));
    EXPECT_FALSE(plain_to_tls.ok());
    auto tls_to_plain = co_await Client::connect(alice_at(plain_port, std::nullopt));
    EXPECT_FALSE(tls_to_plain.ok());
  }());
}

TEST(QuietBeforeSetUp, FailedTlsLoginsWriteNothingToStandardError) {
  if (const char* ports = std::getenv(kChildPorts)) {
    log_in_across_the_mismatch(ports);
    return;
  }

  TestCertificate cert;
  TestServerProcess tls({"--user", "alice:alice-pw", "--tls-cert", cert.cert_file(), "--tls-key", cert.key_file()});
  TestServerProcess plain({"--user", "alice:alice-pw"});

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("GRPC_", 0) == 0 || entry.rfind(std::string(kChildPorts) + "=", 0) == 0) continue;
    env_text.push_back(entry);
  }
  env_text.push_back(std::string(kChildPorts) + "=" + std::to_string(tls.port()) + " " + std::to_string(plain.port()));
  env_text.push_back("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + cert.cert_file());
  env_text.push_back("GRPC_VERBOSITY=debug");
  env_text.push_back("GRPC_TRACE=all");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string dir = std::filesystem::path(cert.cert_file()).parent_path().string();
  const std::string out_path = dir + "/child.out";
  const std::string err_path = dir + "/child.err";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=QuietBeforeSetUp.FailedTlsLoginsWriteNothingToStandardError";
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "cannot start the child";

  // The child's logins end under its own deadline, so this wait ends too.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string out = read_file(out_path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ":\n" << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  EXPECT_EQ(read_file(err_path), "");
}

}  // namespace
}  // namespace velmar
