#include "runtime/runtime.hpp"

#include <atomic>
#include <exception>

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

// Resumptions run in one turn before the rest of the queue (and the kernel's
// I/O) get theirs, however many more they wake.
constexpr int kDeferredTurn = 256;

constexpr std::string_view kTarget = "velmar::runtime";

}  // namespace

Runtime::Runtime() : context_(1), keep_running_(context_.get_executor()) {
  // Bring up the I/O and timer machinery now, so that a failure to get its
  // descriptors is a failure to create the runtime, not of some later task.
  asio::steady_timer probe(context_);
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

void Runtime::wake_sleepers() {
  std::lock_guard lock(core_mu_);
  for (Sleeper* s : sleepers_) {
    if ((*s->done)()) s->cv.notify_one();
  }
}

void Runtime::interrupt() {
  asio::post(context_, [] {});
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
  if (driver != nullptr) driver->cv.notify_one();
}

namespace {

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
  return (t_done != nullptr && (*t_done)()) || (t_yields && wanted_.load(std::memory_order_relaxed) > 0);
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
    // the runtime over, and I/O must not wait behind an endless chain of wakes.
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

void Runtime::run_handlers(const std::function<bool()>& done, bool yields) {
  t_driving = true;
  t_done = &done;
  t_yields = yields;
  // Handlers that belong to no task must not see this thread's spans.
  log::SpanStack no_spans;
  log::SpanScope scope(&no_spans);
  while (!holder_should_stop()) run_guarded([this] { context_.run_one(); });
  t_done = nullptr;
  t_driving = false;
}

void Runtime::drive_until(const std::function<bool()>& done) {
  const bool yields = t_driver;
  Sleeper me{&done, yields, {}};
  bool wants = false;      // counted in wanted_
  bool was_woken = false;  // may have been picked to take the token
  std::unique_lock lock(core_mu_);
  while (!done()) {
    if (!token_taken_ && (!yields || wanted_.load(std::memory_order_relaxed) == 0)) {
      if (wants) {
        wants = false;
        wanted_.fetch_sub(1, std::memory_order_relaxed);
      }
      token_taken_ = true;
      holder_yields_ = yields;
      lock.unlock();
      run_handlers(done, yields);
      lock.lock();
      token_taken_ = false;
      holder_yields_ = false;
      pass_token();
      was_woken = false;
      continue;
    }
    if (!yields && !wants) {
      wants = true;
      wanted_.fetch_add(1, std::memory_order_relaxed);
      // The driver looks for the request between handlers; the no-op gets it
      // out of its wait for I/O.
      if (holder_yields_) interrupt();
    }
    sleepers_.push_back(&me);
    me.cv.wait(lock);
    std::erase(sleepers_, &me);
    was_woken = true;
  }
  if (wants) wanted_.fetch_sub(1, std::memory_order_relaxed);
  // Picked to take the free token, this thread found its condition met
  // instead: the next one must not be left sleeping.
  if (was_woken && !token_taken_) pass_token();
}

}  // namespace velmar::runtime
