// velmar-test-server: see options.cpp's help text.
#include <signal.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "options.hpp"
#include "server.hpp"

namespace {

std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_requested = false;

void request_stop() {
  std::lock_guard lock(stop_mu);
  stop_requested = true;
  stop_cv.notify_all();
}

void say(const std::string& line) {
  // stdout may be gone (a parent that stopped reading); that must not stop us.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar::testserver;
  Options options;
  try {
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "velmar-test-server: " << e.what() << "\n" << "try --help\n";
    return 2;
  }
  if (options.help) {
    std::cout << help_text();
    return 0;
  }

  // Signals are taken by one thread of ours; every other thread, the transport's
  // included, inherits this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Abseil's debug checks of lock order (on in the distribution's build) would walk a
  // process-wide graph on every lock grpc takes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  const std::string host = options.config.host;
  Server server(std::move(options.config));
  int port = 0;
  try {
    port = server.start();
  } catch (const std::exception& e) {
    std::cerr << "velmar-test-server: " << e.what() << "\n";
    return 1;
  }

  std::thread([stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    request_stop();
  }).detach();

  say("listening on " + host + ":" + std::to_string(port));

  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      say(server.command(line));
    }
    request_stop();  // our parent is gone, or has let us go
  }).detach();

  {
    std::unique_lock lock(stop_mu);
    stop_cv.wait(lock, [] { return stop_requested; });
  }
  server.shutdown();
  std::fflush(stdout);
  // The input thread may still sit in a read; leave without running static
  // destructors under it.
  std::_Exit(0);
}
