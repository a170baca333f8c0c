/*
 * Forks and runs the test server with a pipe to its input and one from its output, then talks to
 * it in lines. Answers carry no tag, so a command and its answer are paired by order alone, and
 * bytes read past one newline wait in pending_ for the next read. The constructor must take the
 * listening line first, since host, port and every later answer depend on it. An ending goes from
 * closed input to SIGKILL, and exited_ records that the process id may no longer be used.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmar::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStartTimeout{10000};
constexpr std::chrono::milliseconds kCommandTimeout{5000};
constexpr std::chrono::milliseconds kExitTimeout{5000};

}  // namespace

std::string test_server_path() { return VELMAR_TEST_SERVER_PATH; }

TestCertificate::TestCertificate() {
  // mkdtemp writes the final name over the X characters, so it needs this writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmar-cert-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  dir_ = pattern;
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";
  // The key is left unencrypted so that no passphrase is asked for, and both the name and the IP
  // address are listed because tests may connect by either.
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                        " -days 2 -subj /CN=localhost"
                        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                        " -keyout '" + key_file_ + "' -out '" + cert_file_ + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    // The destructor does not run when a constructor throws, so the folder is removed here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("openssl could not make a test certificate");
  }
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestCertificate::cert_pem() const {
  std::ifstream in(cert_file_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TestServerProcess::TestServerProcess(std::vector<std::string> args) {
  bool has_port = std::find(args.begin(), args.end(), "--port") != args.end();
  std::vector<std::string> argv_text{test_server_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  if (!has_port) {
    argv_text.push_back("--port");
    argv_text.push_back("0");
  }
  // These pointers refer into argv_text, which must not change until execv. The list is built
  // before the fork because allocating memory is not allowed after it, and execv needs the null at
  // the end.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec on our ends keeps them out of any other child, which would
  // otherwise hold the server's input open after we are gone.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(in[0], STDIN_FILENO);
    // Descriptors made by dup2 lack close-on-exec, so the standard ones survive execv while the
    // pipe originals close.
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. The parent then sees its output end without a line and throws
    // "(no output)".
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed in this process, a dead server shows up as end of file on reading
  // and as an error on writing.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  signal(SIGPIPE, SIG_IGN);  // a server that died must fail a command, not kill the test

  auto line = read_line(kStartTimeout);
  constexpr std::string_view prefix = "listening on ";
  if (!line || line->rfind(prefix, 0) != 0) {
    close_stdin();
    if (!wait_for_exit(kExitTimeout)) {
      kill(pid_, SIGKILL);
      wait_for_exit(kExitTimeout);
    }
    throw std::runtime_error("test server did not start: " + line.value_or("(no output)"));
  }
  // The last colon splits the text, because an IPv6 host has colons of its own: "::1:5000" gives
  // host "::1" and port 5000.
  std::string where = line->substr(prefix.size());
  auto colon = where.rfind(':');
  host_ = where.substr(0, colon);
  port_ = std::stoi(where.substr(colon + 1));
}

TestServerProcess::~TestServerProcess() {
  if (!exited_) {
    close_stdin();
    if (!wait_for_exit(kExitTimeout)) {
      kill(pid_, SIGKILL);
      wait_for_exit(kExitTimeout);
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string TestServerProcess::address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::string TestServerProcess::command(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("test server is gone");
    done += static_cast<size_t>(n);
  }
  auto answer = read_line(kCommandTimeout);
  if (!answer) throw std::runtime_error("test server did not answer: " + std::string(line));
  return *answer;
}

std::optional<int> TestServerProcess::close_stdin_and_wait(std::chrono::milliseconds timeout) {
  close_stdin();
  return wait_for_exit(timeout);
}

std::optional<int> TestServerProcess::signal_and_wait(int signal, std::chrono::milliseconds timeout) {
  if (!exited_) kill(pid_, signal);
  return wait_for_exit(timeout);
}

// The deadline is fixed once, so interrupted polls and partial lines do not extend the wait. If
// one read brings "ok\nok 2\n", this call returns "ok" and the next returns "ok 2" without
// touching the pipe.
std::optional<std::string> TestServerProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

// The status is handed out once: after the child has been reaped, later calls return none at once,
// just as a timeout does.
std::optional<int> TestServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (exited_) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return status;
    }
    // There is no such child left to wait for, so it counts as ended with an unknown status.
    if (r < 0 && errno != EINTR) {
      exited_ = true;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TestServerProcess::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    // The -1 makes a second call do nothing, rather than close a descriptor number that has since
    // been reused.
    stdin_fd_ = -1;
  }
}

}  // namespace velmar::testing
