// Runs the local test service as a child process, for tests that need a real server.
//
// The child's standard input is a pipe that only this object holds, so the server ends
// when the object is destroyed and also when the test process dies in any way: no
// server outlives its test. Control lines (see hooks.hpp and the server's --help) go
// through command(), which returns the server's one-line answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::testing {

// Path of the built velmar-test-server.
std::string test_server_path();

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl
// command in a fresh temporary folder that the destructor removes. A client trusts
// it by taking cert_file as its root (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH for the
// system roots); the server takes --tls-cert cert_file --tls-key key_file.
class TestCertificate {
 public:
  TestCertificate();  // throws std::runtime_error when openssl fails
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  std::string cert_pem() const;

 private:
  std::string dir_, cert_file_, key_file_;
};

class TestServerProcess {
 public:
  // Starts the server with these arguments (port 0 is added unless --port is given)
  // and waits for its "listening on HOST:PORT" line. Throws std::runtime_error when
  // the server cannot be started or does not report that it listens.
  explicit TestServerProcess(std::vector<std::string> args = {});
  ~TestServerProcess();

  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "HOST:PORT", ready for grpc::CreateChannel.
  std::string address() const;
  pid_t pid() const { return pid_; }

  // Sends one control line and returns the server's answer ("ok", "ok N" or
  // "error: ..."). Throws std::runtime_error when no answer comes.
  std::string command(std::string_view line);

  // Closes the server's standard input and waits for it to end. Returns its exit
  // status (as from waitpid), or none when it is still running after `timeout`.
  std::optional<int> close_stdin_and_wait(std::chrono::milliseconds timeout);

  // Sends `signal` and waits for the server to end, as above.
  std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds timeout);

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  void close_stdin();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;  // read from stdout, not yet a whole line
  std::string host_;
  int port_ = 0;
  bool exited_ = false;
};

}  // namespace velmar::testing
