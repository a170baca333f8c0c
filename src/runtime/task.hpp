// Tasks: coroutines spawned on the runtime, each with a shared handle.
//
// A handle tells whether the task has finished, gives its result (or the
// reason it has none), requests its abort, and is joined either by blocking a
// thread (join(), which drives the runtime while nobody else does) or by
// awaiting from another task (wait()). Handles are cheap copies of one state;
// dropping every handle detaches the task, which still runs to its end.
//
// An abort stops the task at its next suspension: the awaiting operation
// fails with operation_aborted, the coroutine's frames unwind, and whatever
// they held (a one-shot sender, a mutex guard) is released. A task aborted
// before it first runs never runs.
//
// Each task carries its own log span stack; the task's executor installs it
// every time the task resumes. Start tasks with spawn() only: a co_spawn on
// `co_await asio::this_coro::executor` would share the spawner's spans.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "log/log.hpp"
#include "runtime/park.hpp"
#include "runtime/runtime.hpp"

namespace velmar::runtime {

// A task could not be joined with a result.
class JoinError : public std::runtime_error {
 public:
  enum class Kind { Cancelled, Failed };
  JoinError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }

 private:
  Kind kind_;
};

namespace detail {

// The part of a task's state that does not depend on its result type.
struct TaskCore {
  std::mutex mu;
  std::atomic<bool> done{false};
  std::atomic<bool> abort_requested{false};
  bool taken = false;  // result moved out
  std::exception_ptr error;
  WaitQueue waiters;   // tasks in wait()
  asio::cancellation_signal cancel;  // used on the runtime's thread only
  log::SpanStack spans;              // used only while the task runs

  // On the runtime's thread, when the body has returned or thrown.
  void finish(std::exception_ptr e);
  static void request_abort(const std::shared_ptr<TaskCore>& self);
  // Blocks until done; for wait() the caller parks on `waiters` instead.
  void join_blocking();
  // Rethrows the failure as JoinError, or marks the result taken.
  void claim_result();
};

// The io_context executor, plus the task whose code it runs: every function
// it executes runs with that task's span stack current. It never runs a
// function inline, so spawning or waking never re-enters the caller.
class TaskExecutor {
 public:
  using inner_type = asio::io_context::executor_type;

  TaskExecutor(inner_type inner, std::shared_ptr<TaskCore> task)
      : inner_(asio::require(inner, asio::execution::blocking.never)), task_(std::move(task)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  TaskExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    auto run = [task = task_, f = std::forward<F>(f)]() mutable {
      log::SpanScope scope(&task->spans);
      std::move(f)();
    };
    // A task woken from the runtime's own thread runs in the same turn as the
    // others woken there (see Runtime::defer); a yield or a spawn still goes
    // through the queue.
    if (posting_wake() && Runtime::on_runtime_thread() &&
        &asio::query(inner_, asio::execution::context) == &runtime().context()) {
      runtime().defer(std::make_unique<ReadyFn<decltype(run)>>(std::move(run)));
      return;
    }
    asio::execution::execute(inner_, std::move(run));
    if (!Runtime::on_runtime_thread()) runtime().notify_work();
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.task_ == b.task_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  using never_type =
      decltype(asio::require(std::declval<inner_type>(), asio::execution::blocking.never));
  never_type inner_;
  std::shared_ptr<TaskCore> task_;
};

template <class T>
struct TaskState : TaskCore {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
};

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // True once the task has ended, with a result or without.
  bool is_finished() const { return state_->done.load(std::memory_order_acquire); }

  // Requests the abort and returns at once; no effect on a finished task.
  void abort() const { detail::TaskCore::request_abort(state_); }

  // Blocks the calling thread until the task ends, driving the runtime when
  // no other thread does. Returns the result, or throws JoinError when the
  // task was aborted or failed. The result can be taken once.
  // Throws std::logic_error when called from inside a task.
  T join() const {
    state_->join_blocking();
    return take();
  }

  // The same, awaited from another task.
  asio::awaitable<T> wait() const {
    auto& s = *state_;
    co_await detail::park(s.mu, s.waiters, [&s] { return s.done.load(std::memory_order_acquire); });
    co_return take();
  }

 private:
  T take() const {
    std::lock_guard lock(state_->mu);
    state_->claim_result();
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  if (state->abort_requested.load(std::memory_order_acquire)) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

}  // namespace detail

// Spawns `body` on the runtime; it starts when some thread next drives the
// runtime, never inside this call. Throws RuntimeError when the runtime
// cannot be created.
template <class T>
Task<T> spawn(asio::awaitable<T> body) {
  Runtime& rt = runtime();
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::TaskExecutor ex(rt.executor(), state);
  asio::co_spawn(ex, detail::run_task<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(state->cancel.slot(),
                                              [state](std::exception_ptr e) { state->finish(e); }));
  return Task<T>(std::move(state));
}

// A task that has already ended with `value`: nothing is spawned, and joining it needs no
// thread to drive the runtime.
template <class T>
Task<T> ready(T value) {
  auto state = std::make_shared<detail::TaskState<T>>();
  state->value.emplace(std::move(value));
  state->done.store(true, std::memory_order_release);
  return Task<T>(std::move(state));
}

// Blocks the calling thread on `task` (see Task::join).
template <class T>
T block_on(const Task<T>& task) {
  return task.join();
}

}  // namespace velmar::runtime
