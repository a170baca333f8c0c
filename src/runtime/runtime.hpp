// The process-wide asynchronous runtime: one asio::io_context for its work
// (and one for its timers, below), created on first use and never destroyed.
//
// Tasks make progress only while some thread drives the runtime, and at most
// one thread does at a time: a driving thread holds the "core token" and runs
// handlers one by one until its own condition holds (a driver: its stop
// signal; a thread blocked on a task: that task's end). Any other thread that
// wants to drive sleeps until its condition holds or the token is free.
//
// A thread blocked on a task keeps the token while nothing is ready and sleeps
// with it, so that whatever ends its task (a reply from the network, most
// often) wakes it directly. With an IoWait set (the transport's queue), it
// sleeps in there instead, and takes that reply off the network itself. A driver lets the token go when nothing is ready
// and sleeps without it: work queued from another thread (notify_work) wakes
// it, or wakes the blocked thread that holds the token. So a driver is woken
// only for work, never merely to hand the runtime over, and a thread that
// queues work and runs it itself (RunHere) wakes nobody.
//
// Timers live on a context of their own (timer_context()), whose thread only
// waits for their expiries and queues what they wake, as any other thread
// does. The runtime's own queue thus holds nothing but work: running it never
// asks the kernel for I/O. An idle thread waits for a wake, or, blocked on a
// task with an IoWait set, in the transport's queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <asio.hpp>

namespace velmar::runtime {

// The runtime could not be created. Nothing is kept: the next runtime() call
// tries again.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an idle thread that holds the runtime can wait in besides a wake: the transport's
// queue of completed operations, so that the thread blocked on a reply takes that reply
// off the connection itself, with no other thread woken on its way.
class IoWait {
 public:
  // Waits until wake() is called or `until` passes, handling the transport's completions
  // meanwhile (what they queue on the runtime calls wake()). False when the time ran out.
  virtual bool wait(std::chrono::steady_clock::time_point until) = 0;
  // From any thread, the waiting one included: makes the current or next wait() return.
  virtual void wake() = 0;

 protected:
  ~IoWait() = default;
};

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return context_; }
  asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }

  // Where every timer of the runtime is made (waited for through wait_timer()).
  asio::io_context& timer_context() noexcept { return timer_context_; }

  // Runs the runtime's handlers on the calling thread until `done()` holds,
  // or sleeps while another thread drives. `done` is read between handlers,
  // and by wake_sleepers() on the waking thread, so it must be safe to call
  // from any thread, and under the runtime's own lock, so it must take no lock
  // of its own; whoever makes it true from outside the runtime must then call
  // wake_sleepers() and post() a no-op.
  // Must not be called from inside a task.
  void drive_until(const std::function<bool()>& done);

  // Wakes the threads sleeping in drive_until() whose condition now holds.
  void wake_sleepers();

  // How often an idle thread's wait ran out while nobody had asked it to look and yet
  // a handler was ready when it did: work queued without a wake, which only the wait's
  // limit brought to light. Zero unless the runtime has a fault; tests check it.
  std::uint64_t late_runs() const noexcept { return late_runs_.load(std::memory_order_relaxed); }

  // Queues `f` from any thread; the thread that drives, or should, sees it.
  template <class F>
  void post(F&& f) {
    asio::post(context_, std::forward<F>(f));
    if (!on_runtime_thread()) notify_work();
  }

  // A handler was queued from outside the runtime's thread (asio::post from
  // another thread): wakes the thread that should run it. Every such post must
  // be followed by this call.
  void notify_work();

  // While alive, work that the calling thread queues wakes no driver. At its
  // end the thread runs what is ready itself, for a short while and only when
  // no other thread drives, and wakes a driver for whatever is left. For a call
  // from the editor that queues a small piece of work and returns: it then costs
  // no hand-over to another thread. Does nothing on the runtime's thread.
  class RunHere {
   public:
    RunHere() noexcept;
    ~RunHere();
    RunHere(const RunHere&) = delete;
    RunHere& operator=(const RunHere&) = delete;

   private:
    bool outer_;
  };

  // While alive, drive_until() on this thread drives as a driver: it hands the
  // token to any other thread that wants to drive, and sleeps until the
  // token is free again and nobody else asks for it.
  class DriverScope {
   public:
    DriverScope();
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

   private:
    bool outer_;
  };

  // From now on a thread blocked on a task waits in `io` while nothing is ready, instead
  // of sleeping until a wake. `io` must live as long as the process.
  void set_io_wait(IoWait* io) noexcept { io_wait_.store(io, std::memory_order_release); }

  // Whether the calling thread is the one driving the runtime right now.
  static bool on_runtime_thread() noexcept;

  // A coroutine's resumption, woken by the thread that drives the runtime.
  class Ready {
   public:
    virtual ~Ready() = default;
    virtual void run() = 0;
  };

  // On the driving thread only (on_runtime_thread()): runs `item` after the
  // current handler, as a post would. Every resumption woken meanwhile runs in
  // the same turn of the runtime's queue, so a wake that leads to the next one
  // (a reply handed from stream to worker to the editor's promise) costs no trip
  // through the queue per step.
  void defer(std::unique_ptr<Ready> item);

 private:
  friend Runtime& runtime();
  Runtime();

  // A thread sleeping in drive_until(), woken on its own so that a wake
  // reaches only the thread it concerns.
  struct Sleeper {
    const std::function<bool()>* done;
    bool yields;  // a driver, which sleeps while anyone else wants the token
    std::condition_variable cv;
    bool in_io = false;  // guarded by core_mu_: it waits in the IoWait, not on `cv`
  };

  // With core_mu_ held and idle_holder_ set: wakes it from its wait.
  void wake_idle_holder();
  // With core_mu_ held: the token was let go; wake whoever takes it next.
  void pass_token();
  // With the token and core_mu_ held (by `lock`): drives until `done`, or, for a
  // driver, until another thread wants the token or nothing is left to do.
  void hold(std::unique_lock<std::mutex>& lock, Sleeper& me, const std::function<bool()>& done, bool yields);
  // Runs ready handlers until the holder should stop; true when it stopped
  // because nothing was ready.
  // `ran`, when given, counts the handlers run.
  bool run_handlers(const std::function<bool()>& done, bool yields,
                    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
                    std::size_t* ran = nullptr);
  // With core_mu_ held, after an idle wait ran out: whether a wake was missed.
  // Runs the ready handlers (with the token) and counts a late run if any was ready.
  void note_if_late(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done, bool yields);
  void count_late();
  // RunHere's end: runs what is ready when nobody drives.
  void run_ready();
  // With the token and core_mu_ held (by `lock`): runs what is ready for up to
  // kRunHereLimit; what is left is marked for the next holder.
  void run_briefly(std::unique_lock<std::mutex>& lock);
  void run_deferred();
  // Whether the driving thread should leave the runtime: it stops between handlers.
  bool holder_should_stop();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::io_context timer_context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_timing_;
  std::mutex core_mu_;
  std::vector<Sleeper*> sleepers_;  // guarded by core_mu_, in the order they came
  bool token_taken_ = false;        // guarded by core_mu_
  // Guarded by core_mu_: handlers were queued from outside since the holder last looked.
  bool work_pending_ = false;
  // Guarded by core_mu_: the holder sleeps with the token, waiting for work.
  Sleeper* idle_holder_ = nullptr;
  // Guarded by core_mu_: a driver was woken for work and has not taken the token yet.
  bool driver_called_ = false;
  std::atomic<std::uint64_t> late_runs_{0};
  std::atomic<IoWait*> io_wait_{nullptr};
  // Threads other than drivers that wait for the token; a driver that holds
  // it reads this between handlers.
  std::atomic<int> wanted_{0};
  // Touched by the token's holder only, so the hand-over of the token orders them.
  std::deque<std::unique_ptr<Ready>> deferred_;
  bool deferred_posted_ = false;  // a run_deferred() handler is queued
};

// Waits, inside a task, until `timer` expires or is cancelled, and returns the wait's
// error (operation_aborted when cancelled or when the task is aborted). The timer must
// have been made on runtime().timer_context(), or the wait throws std::logic_error: on
// the runtime's own context nothing would ever wait for its expiry.
asio::awaitable<std::error_code> wait_timer(asio::steady_timer& timer);

// The runtime, created on the first call. Throws RuntimeError with the text
// "could not create the asynchronous runtime: " and the cause when creation
// fails.
Runtime& runtime();

}  // namespace velmar::runtime
