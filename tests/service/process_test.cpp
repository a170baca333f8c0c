// The server as a process: how it starts, what its command line accepts, and that
// it always ends when its parent lets it go or dies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "raw_client.hpp"
#include "server_process.hpp"

extern char** environ;

namespace velmar::testing {
namespace {

// Longer than the two seconds that Server::shutdown may wait for open calls to end.
constexpr std::chrono::seconds kExit{5};

// Runs the server with its input, output and errors on /dev/null; returns its
// exit status.
int run_to_end(std::vector<std::string> args) {
  args.insert(args.begin(), test_server_path());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change or grow from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading /dev/null gives end of input at once, so a server that wrongly accepts its command
  // line stops by itself with status 0 instead of hanging the test.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // -1 cannot be a real exit status; it stands for a failed spawn here and for death by a signal
  // below.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No status at all, or an end by a signal, counts as not clean.
bool exited_cleanly(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A server with a workspace stream open and a call held, so that ending it has
// something to end.
struct BusyServer {
  BusyServer() : client(server.address()), alice(log_in(client, "alice", "alice-password")) {
    alice.create_workspace("ws");
    alice.access_workspace("ws");
    events = attach_workspace(alice);
    // Returns once the response headers have come, so the stream is accepted before the server is
    // told to end.
    events.stream->WaitForInitialMetadata();
    // Must be in place before the call starts, or the call would be answered at once. With no
    // COUNT it serves one call.
    server.command("hook ListWorkspaces hold");
    // The held call blocks its caller until the server ends it, so it needs a thread of its own.
    held = std::async(std::launch::async, [this] {
      session::WorkspaceList list;
      return alice.list_workspaces(list);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The call reaches the held list some time after the thread starts, hence the polling. After
    // five seconds the constructor goes on regardless, so this loop does not run forever.
    while (server.command("held") != "ok 1" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Members are built in this order and destroyed in reverse: the server is up before the client
  // asks for its address, and held, whose destructor waits for its thread, goes before the alice
  // that thread uses.
  TestServerProcess server;
  RawClient client;
  RawUser alice;
  OpenStream<grpc::ClientReader<workspace::WorkspaceEvent>> events;
  std::future<grpc::Status> held;
};

TEST(Process, EndsWhenItsInputCloses) {
  BusyServer busy;
  EXPECT_TRUE(exited_cleanly(busy.server.close_stdin_and_wait(kExit)));
  // What was open is told that the server went away.
  EXPECT_EQ(busy.held.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  workspace::WorkspaceEvent event;
  // Read gives false when the stream ends without another event; the reason comes only from
  // Finish().
  EXPECT_FALSE(busy.events.stream->Read(&event));
  EXPECT_EQ(busy.events.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(Process, EndsOnSigterm) {
  BusyServer busy;
  EXPECT_TRUE(exited_cleanly(busy.server.signal_and_wait(SIGTERM, kExit)));
  EXPECT_FALSE(busy.held.get().ok());
}

TEST(Process, OffersTheDemoAccountsWhenGivenNone) {
  TestServerProcess server;
  RawClient client(server.address());
  auth::LoginResponse reply;
  EXPECT_TRUE(client.login("alice", "alice-password", reply).ok());
  EXPECT_TRUE(client.login("bob", "bob-password", reply).ok());

  // Given accounts replace them.
  TestServerProcess own({"--user", "zoe:a:b:c"});
  RawClient own_client(own.address());
  // Only the first colon separates name from password, so the rest of the value is the password.
  EXPECT_TRUE(own_client.login("zoe", "a:b:c", reply).ok());
  EXPECT_EQ(own_client.login("alice", "alice-password", reply).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST(Process, HelpNamesTheDemoAccounts) {
  std::string text;
  FILE* out = popen((test_server_path() + " --help").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  // pclose returns the wait status, which is 0 only for a normal exit with status 0.
  EXPECT_EQ(pclose(out), 0);
  EXPECT_NE(text.find("alice:alice-password"), std::string::npos);
  EXPECT_NE(text.find("bob:bob-password"), std::string::npos);
}

TEST(Process, RefusesABadCommandLine) {
  // Each case must be refused while the command line is parsed, which gives 2; a server that fails
  // to start gives 1. The lone --tls-cert fails for its missing partner, the pair for its
  // unreadable file.
  std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--port"},
      {"--port", "http"},
      {"--port", "65536"},
      {"--user", "nopassword"},
      {"--user", ":pw"},
      {"--user", "a:1", "--user", "a:2"},
      {"--tls-cert", "/nonexistent/cert.pem"},
      {"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"},
      {"--hook", "Login explode"},
      {"--max-receive", "0"},
      {"--max-receive", "4MiB"},
      {"--max-receive", "9999999999"},
  };
  for (const auto& args : cases) EXPECT_EQ(run_to_end(args), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

TEST(Process, MaxReceiveRefusesLargerMessagesAsGrpcDoes) {
  TestServerProcess server({"--max-receive", "4096"});
  RawClient client(server.address());
  auth::LoginResponse reply;
  // Just under the limit it is read (and the password is wrong).
  EXPECT_EQ(client.login("alice", std::string(4000, 'p'), reply).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The limit applies to the whole encoded message: 4000 characters with the name and field
  // headers still fit in 4096 bytes, 5000 do not. The login after this one shows that only the
  // oversized call fails.
  grpc::Status refused = client.login("alice", std::string(5000, 'p'), reply);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_TRUE(client.login("alice", "alice-password", reply).ok());
}

TEST(Process, APortInUseIsAnError) {
  TestServerProcess first;
  EXPECT_THROW(TestServerProcess({"--port", std::to_string(first.port())}), std::runtime_error);
  // The first server still holds the port, and Server::start turns port sharing off, so the bind
  // fails and main returns 1.
  EXPECT_EQ(run_to_end({"--port", std::to_string(first.port())}), 1);
}

TEST(Process, ServesTlsWithTheGivenCertificate) {
  TestCertificate certificate;
  TestServerProcess server({"--tls-cert", certificate.cert_file(), "--tls-key", certificate.key_file()});

  grpc::SslCredentialsOptions options;
  // The client trusts the test's own certificate as its root, so the handshake succeeds only if
  // the server presents one that it vouches for.
  options.pem_root_certs = certificate.cert_pem();
  auto channel = grpc::CreateChannel(server.address(), grpc::SslCredentials(options));
  auto stub = auth::Auth::NewStub(channel);
  auth::LoginRequest request;
  request.set_username("alice");
  request.set_password("alice-password");
  auth::LoginResponse reply;
  EXPECT_TRUE(stub->Login(call_context().get(), request, &reply).ok());

  // Plain HTTP/2 gets nowhere with it.
  RawClient plain(server.address());
  EXPECT_FALSE(plain.login("alice", "alice-password", reply).ok());
}

}  // namespace
}  // namespace velmar::testing
