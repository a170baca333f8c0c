// Driving the runtime from a thread of its own, or for good from the calling
// thread.
//
// A driver thread runs one task that waits for its stop signal, and blocks on
// it as any waiting thread does: it runs the runtime's tasks while no other
// thread drives, and sleeps otherwise. Several drivers may exist; each stops
// independently, and the others keep driving.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "runtime/channel.hpp"

namespace velmar::runtime {

// The driver thread could not be started: "failed to spawn thread".
class DriverStartError : public std::runtime_error {
 public:
  DriverStartError() : std::runtime_error("failed to spawn thread") {}
};

class Driver {
 public:
  enum class StopResult {
    Stopped,         // signalled and joined
    AlreadyStopped,  // stop() had been called before
    Panicked,        // the thread ended on a failure (e.g. no runtime)
  };

  // Starts the driver thread. Throws DriverStartError.
  Driver();
  // Without stop(): flushes as stop() does (not from inside a task), closes the stop
  // channel, so the thread ends by itself, and leaves it detached.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // First waits, kFlushLimit at most, until every worker has sent what it
  // holds (flush_all to Sent: at once when there is none); then signals the
  // thread and waits until it has ended. Throws std::logic_error when called
  // from inside a task, where the wait could never end.
  StopResult stop();

  bool running() const { return thread_.has_value(); }
  std::string debug() const;

  // Drives the runtime on the calling thread for the rest of the process:
  // returns only by throwing RuntimeError when the runtime cannot be created.
  [[noreturn]] static void drive_forever();

 private:
  UnboundedSender<std::monostate> stop_tx_;
  std::optional<std::thread> thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
};

}  // namespace velmar::runtime
