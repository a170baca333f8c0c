#include "runtime/runtime.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "log/log.hpp"
#include "runtime/park.hpp"

namespace velmar::runtime {
namespace {

std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_create_mu;
thread_local bool t_driving = false;
thread_local bool t_driver = false;  // inside a Runtime::DriverScope
// While driving: the condition that ends the drive, and whether it is a driver's.
thread_local const std::function<bool()>* t_done = nullptr;
thread_local bool t_yields = false;
// While driving: when the drive must end at the latest (RunHere's short turn).
thread_local std::chrono::steady_clock::time_point t_until = std::chrono::steady_clock::time_point::max();
// Inside a Runtime::RunHere.
thread_local bool t_run_here = false;

// The longest an idle thread sleeps before it looks again (a safety net: every
// post from outside wakes it at once).
constexpr std::chrono::milliseconds kIdleWait{1000};
// How long a RunHere runs ready handlers before it hands the rest to a driver.
constexpr std::chrono::microseconds kRunHereLimit{500};

// Resumptions run in one turn before the rest of the queue gets its turn,
// however many more they wake.
constexpr int kDeferredTurn = 256;

constexpr std::string_view kTarget = "velmar::runtime";

}  // namespace

Runtime::Runtime()
    : context_(1),
      keep_running_(context_.get_executor()),
      timer_context_(1),
      keep_timing_(timer_context_.get_executor()) {
  // Bring up the timer machinery and its thread now, so that a failure to get
  // their descriptors is a failure to create the runtime, not of some later task.
  asio::steady_timer probe(timer_context_);
  // Detached: it waits for expiries until the process ends. An expiry only queues
  // the waiting task's resumption on the runtime; nothing of a task runs here.
  std::thread([this] {
    for (;;) {
      try {
        timer_context_.run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "the runtime's timers failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "the runtime's timers failed");
      }
    }
  }).detach();
}

Runtime& runtime() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_create_mu);
  if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return *rt;
  try {
    // Never deleted: tasks and other threads may still reach it at exit.
    Runtime* rt = new Runtime();
    g_runtime.store(rt, std::memory_order_release);
    return *rt;
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("could not create the asynchronous runtime: ") + e.what());
  }
}

bool Runtime::on_runtime_thread() noexcept { return t_driving; }

Runtime::DriverScope::DriverScope() : outer_(t_driver) { t_driver = true; }
Runtime::DriverScope::~DriverScope() { t_driver = outer_; }

Runtime::RunHere::RunHere() noexcept : outer_(t_run_here) { t_run_here = true; }
Runtime::RunHere::~RunHere() {
  t_run_here = outer_;
  if (outer_ || t_driving) return;
  // Only a thread that queued something reaches here with work to run, and the
  // runtime exists once anything was queued.
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) rt->run_ready();
}

asio::awaitable<std::error_code> wait_timer(asio::steady_timer& timer) {
  if (&timer.get_executor().context() != &runtime().timer_context()) {
    throw std::logic_error("a timer of the runtime must be made on runtime().timer_context()");
  }
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void Runtime::wake_sleepers() {
  std::lock_guard lock(core_mu_);
  for (Sleeper* s : sleepers_) {
    if ((*s->done)()) s->cv.notify_one();
  }
}

void Runtime::notify_work() {
  std::lock_guard lock(core_mu_);
  work_pending_ = true;
  if (idle_holder_ != nullptr) {
    wake_idle_holder();
  } else if (!token_taken_ && !t_run_here) {
    pass_token();
  }
  // Otherwise the holder is running handlers and sees the post there.
}

void Runtime::wake_idle_holder() {
  if (idle_holder_->in_io) {
    io_wait_.load(std::memory_order_acquire)->wake();
  } else {
    idle_holder_->cv.notify_one();
  }
}

void Runtime::pass_token() {
  // A thread blocked on a task goes before the drivers, which step aside for it.
  Sleeper* driver = nullptr;
  for (Sleeper* s : sleepers_) {
    if (!s->yields) {
      s->cv.notify_one();
      return;
    }
    if (driver == nullptr) driver = s;
  }
  if (driver != nullptr && work_pending_) {
    driver_called_ = true;
    driver->cv.notify_one();
  }
}

namespace {

const std::function<bool()>& never_done() {
  static const std::function<bool()> never = [] { return false; };
  return never;
}

// Runs one handler; a failure is logged and the runtime goes on.
template <class F>
void run_guarded(F&& handler) {
  try {
    detail::reset_budget();
    std::forward<F>(handler)();
  } catch (const std::exception& e) {
    log::error(kTarget, "a runtime handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a runtime handler failed");
  }
}

}  // namespace

bool Runtime::holder_should_stop() {
  return (t_done != nullptr && (*t_done)()) || (t_yields && wanted_.load(std::memory_order_relaxed) > 0) ||
         (t_until != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= t_until);
}

void Runtime::defer(std::unique_ptr<Ready> item) {
  deferred_.push_back(std::move(item));
  if (!deferred_posted_) {
    deferred_posted_ = true;
    asio::post(context_, [this] { run_deferred(); });
  }
}

void Runtime::run_deferred() {
  for (int n = 0; !deferred_.empty(); ++n) {
    // The rest goes on the runtime's queue again: the thread may have to hand
    // the runtime over, and other work must not wait behind an endless chain of wakes.
    if (n == kDeferredTurn || holder_should_stop()) {
      asio::post(context_, [this] { run_deferred(); });
      return;
    }
    std::unique_ptr<Ready> item = std::move(deferred_.front());
    deferred_.pop_front();
    run_guarded([&] { item->run(); });
  }
  deferred_posted_ = false;
}

namespace {

// The calling thread runs the runtime's handlers while alive (it holds the token).
class Driving {
 public:
  Driving(const std::function<bool()>* done, bool yields,
          std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
      : scope_(&no_spans_) {
    t_driving = true;
    t_done = done;
    t_yields = yields;
    t_until = until;
  }
  ~Driving() {
    t_until = std::chrono::steady_clock::time_point::max();
    t_done = nullptr;
    t_driving = false;
  }
  Driving(const Driving&) = delete;
  Driving& operator=(const Driving&) = delete;

 private:
  // Handlers that belong to no task must not see this thread's spans.
  log::SpanStack no_spans_;
  log::SpanScope scope_;
};

}  // namespace

bool Runtime::run_handlers(const std::function<bool()>& done, bool yields,
                           std::chrono::steady_clock::time_point until, std::size_t* ran_count) {
  Driving driving(&done, yields, until);
  bool idle = false;
  while (!holder_should_stop()) {
    // A handler that throws still counts as run: more may be queued behind it.
    bool ran = true;
    run_guarded([&] { ran = context_.poll_one() > 0; });
    if (!ran) {
      idle = true;
      break;
    }
    if (ran_count != nullptr) ++*ran_count;
  }
  return idle;
}

void Runtime::hold(std::unique_lock<std::mutex>& lock, Sleeper& me, const std::function<bool()>& done,
                   bool yields) {
  for (;;) {
    work_pending_ = false;
    lock.unlock();
    const bool idle = run_handlers(done, yields);
    lock.lock();
    if (done()) {
      // What its last handlers queued is run here too, for a short while, so
      // that nobody has to be woken for it.
      if (!idle || work_pending_) run_briefly(lock);
      return;
    }
    if (!idle) {
      // Stopped for another thread that wants the token.
      work_pending_ = true;
      return;
    }
    if (work_pending_) continue;
    // An idle driver lets the token go; work queued from outside wakes it again.
    if (yields) return;
    // A blocked thread keeps the token and sleeps until work comes from outside.
    idle_holder_ = &me;
    bool ran_out = false;
    if (IoWait* io = io_wait_.load(std::memory_order_acquire)) {
      // It waits in the transport's queue, and what it takes from there may queue the
      // work it waits for; either way notify_work() makes the wait return.
      me.in_io = true;
      lock.unlock();
      ran_out = !io->wait(std::chrono::steady_clock::now() + kIdleWait);
      lock.lock();
      me.in_io = false;
    } else {
      ran_out = me.cv.wait_for(lock, kIdleWait) == std::cv_status::timeout;
    }
    idle_holder_ = nullptr;
    if (ran_out && !work_pending_) note_if_late(lock, done, yields);
  }
}

void Runtime::run_briefly(std::unique_lock<std::mutex>& lock) {
  const auto until = std::chrono::steady_clock::now() + kRunHereLimit;
  // Posts that come meanwhile may have been run already, or not: another look tells.
  bool idle = true;
  do {
    work_pending_ = false;
    lock.unlock();
    idle = run_handlers(never_done(), /*yields=*/true, until);
    lock.lock();
  } while (idle && work_pending_);
  // What is left goes to whoever takes the token next.
  if (!idle) work_pending_ = true;
}

void Runtime::note_if_late(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done, bool yields) {
  std::size_t ran = 0;
  lock.unlock();
  (void)run_handlers(done, yields, std::chrono::steady_clock::time_point::max(), &ran);
  lock.lock();
  if (ran > 0) count_late();
}

void Runtime::count_late() {
  late_runs_.fetch_add(1, std::memory_order_relaxed);
  log::warn(kTarget, "work waited for the runtime without a wake, up to {} ms", kIdleWait.count());
}

void Runtime::run_ready() {
  std::unique_lock lock(core_mu_);
  if (!work_pending_) return;
  if (token_taken_) return;  // its holder was told (notify_work)
  // A driver woken for work (a paste, a burst) takes this too, so the editor's thread
  // is not held up by it, and a thread blocked on a task goes first; either is told
  // again, since what this thread queued woke nobody.
  if (driver_called_ || wanted_.load(std::memory_order_relaxed) > 0) {
    pass_token();
    return;
  }
  token_taken_ = true;
  run_briefly(lock);
  token_taken_ = false;
  pass_token();
}

void Runtime::drive_until(const std::function<bool()>& done) {
  const bool yields = t_driver;
  Sleeper me{&done, yields, {}};
  bool wants = false;      // counted in wanted_
  bool was_woken = false;  // may have been picked to take the token
  bool look_anyway = false;  // a driver's wait ran out: it looks for work once
  std::unique_lock lock(core_mu_);
  while (!done()) {
    const bool may_take =
        !token_taken_ &&
        (!yields || (wanted_.load(std::memory_order_relaxed) == 0 && (work_pending_ || look_anyway)));
    if (may_take) {
      if (wants) {
        wants = false;
        wanted_.fetch_sub(1, std::memory_order_relaxed);
      }
      token_taken_ = true;
      if (look_anyway && !work_pending_) note_if_late(lock, done, yields);
      hold(lock, me, done, yields);
      token_taken_ = false;
      pass_token();
      was_woken = false;
      look_anyway = false;
      continue;
    }
    if (!yields && !wants) {
      wants = true;
      wanted_.fetch_add(1, std::memory_order_relaxed);
    }
    sleepers_.push_back(&me);
    look_anyway = me.cv.wait_for(lock, kIdleWait) == std::cv_status::timeout && yields;
    // Work marked for whoever takes the token next, with the token free and no driver
    // told: a wake was missed.
    if (look_anyway && !token_taken_ && work_pending_) count_late();
    std::erase(sleepers_, &me);
    // A driver that was called is here now: it takes the token, sleeps again or stops.
    if (yields) driver_called_ = false;
    was_woken = true;
  }
  if (wants) wanted_.fetch_sub(1, std::memory_order_relaxed);
  // Picked to take the free token, this thread found its condition met
  // instead: the next one must not be left sleeping.
  if (was_woken && !token_taken_) pass_token();
}

}  // namespace velmar::runtime
