// The process-wide asynchronous runtime: one asio::io_context, created on
// first use and never destroyed.
//
// Tasks make progress only while some thread drives the runtime, and at most
// one thread does at a time: a driving thread holds the "core token" and runs
// handlers one by one until its own condition holds (a driver: its stop
// signal; a thread blocked on a task: that task's end). Any other thread that
// wants to drive sleeps until its condition holds or the token is free.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <asio.hpp>

namespace velmar::runtime {

// The runtime could not be created. Nothing is kept: the next runtime() call
// tries again.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return context_; }
  asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }

  // Runs the runtime's handlers on the calling thread until `done()` holds,
  // or sleeps while another thread drives. `done` is read on this thread,
  // between handlers and after wake_sleepers(); whoever makes it true from
  // outside the runtime must then call wake_sleepers() and post() a no-op.
  // Must not be called from inside a task.
  void drive_until(const std::function<bool()>& done);

  // Wakes threads sleeping in drive_until() so they look at their condition.
  void wake_sleepers();

  // Wakes a driving thread that sleeps waiting for I/O.
  void interrupt();

  // Whether the calling thread is the one driving the runtime right now.
  static bool on_runtime_thread() noexcept;

 private:
  friend Runtime& runtime();
  Runtime();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::mutex core_mu_;
  std::condition_variable core_cv_;
  bool token_taken_ = false;
};

// The runtime, created on the first call. Throws RuntimeError with the text
// "could not create the asynchronous runtime: " and the cause when creation
// fails.
Runtime& runtime();

}  // namespace velmar::runtime
