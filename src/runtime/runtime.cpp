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

void Runtime::wake_sleepers() {
  std::lock_guard lock(core_mu_);
  core_cv_.notify_all();
}

void Runtime::interrupt() {
  asio::post(context_, [] {});
}

void Runtime::drive_until(const std::function<bool()>& done) {
  std::unique_lock lock(core_mu_);
  while (!done()) {
    if (token_taken_) {
      core_cv_.wait(lock);
      continue;
    }
    token_taken_ = true;
    lock.unlock();
    t_driving = true;
    {
      // Handlers that belong to no task must not see this thread's spans.
      log::SpanStack no_spans;
      log::SpanScope scope(&no_spans);
      while (!done()) {
        try {
          detail::reset_budget();
          context_.run_one();
        } catch (const std::exception& e) {
          log::error(kTarget, "a runtime handler failed: {}", e.what());
        } catch (...) {
          log::error(kTarget, "a runtime handler failed");
        }
      }
    }
    t_driving = false;
    lock.lock();
    token_taken_ = false;
    core_cv_.notify_all();
  }
}

}  // namespace velmar::runtime
