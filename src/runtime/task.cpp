/*
 * Carries a task from its end to its joiner, whatever its result type. The completion handler set
 * by spawn calls finish, which stores the outcome and wakes awaiting tasks and blocked threads.
 * Join and wait then call claim_result under the lock, which lets the result through once or
 * throws a JoinError.
 */
#include "runtime/task.hpp"

namespace velmar::runtime::detail {
namespace {

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void TaskCore::finish(std::exception_ptr e) {
  ParkedOps ops;
  {
    std::lock_guard lock(mu);
    // Written before the release store, so a thread that sees done set also sees the error.
    error = e;
    done.store(true, std::memory_order_release);
    ops = waiters.take_all();
  }
  wake(std::move(ops));
  runtime().wake_sleepers();
}

void TaskCore::request_abort(const std::shared_ptr<TaskCore>& self) {
  if (self->done.load(std::memory_order_acquire)) return;
  self->abort_requested.store(true, std::memory_order_release);
  // The signal is not thread-safe: emit it where the task runs.
  runtime().post([self]() {
    if (!self->done.load(std::memory_order_acquire)) {
      self->cancel.emit(asio::cancellation_type::terminal);
    }
  });
}

void TaskCore::join_blocking() {
  if (Runtime::on_runtime_thread()) {
    throw std::logic_error("a task cannot block on another task; await Task::wait() instead");
  }
  runtime().drive_until([this] { return done.load(std::memory_order_acquire); });
}

void TaskCore::claim_result() {
  if (error) {
    // Both tests are needed: an operation_aborted without a request, or another exception after
    // one, is reported as Failed. Neither throw sets taken, so joining again reports the same
    // failure.
    if (abort_requested.load(std::memory_order_acquire) && is_abort(error)) {
      throw JoinError(JoinError::Kind::Cancelled, "task was cancelled");
    }
    throw JoinError(JoinError::Kind::Failed, "task failed: " + describe(error));
  }
  if (taken) throw std::logic_error("the task's result was already taken");
  taken = true;
}

}  // namespace velmar::runtime::detail
