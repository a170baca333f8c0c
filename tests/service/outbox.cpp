/*
 * Passes a call's queued messages and final status to its Transport, with mu_ guarding the state
 * and busy_ allowing one operation at a time. kick() picks the next step and operation_done()
 * calls it again, so each completion drives the next write. The status goes out last, when the
 * queue is empty and no pin is held.
 */
#include "outbox.hpp"

#include <utility>

namespace velmar::testserver {

void Outbox::enqueue(std::string bytes) {
  std::lock_guard lock(mu_);
  if (end_ || finished_) return;
  queue_.push_back(std::move(bytes));
}

void Outbox::end(grpc::Status status) {
  std::lock_guard lock(mu_);
  if (!end_) end_ = std::move(status);
}

bool Outbox::ending() const {
  std::lock_guard lock(mu_);
  return end_.has_value() || finished_;
}

void Outbox::accept() {
  {
    std::lock_guard lock(mu_);
    if (busy_ || finished_) return;
    busy_ = true;
  }
  transport_->send_headers();
}

void Outbox::kick() {
  std::unique_lock lock(mu_);
  if (busy_ || finished_) return;
  if (!queue_.empty()) {
    grpc::Slice slice(queue_.front());
    queue_.pop_front();
    // Kept in a member because the transport gets a pointer to it; busy_ prevents its replacement
    // until the write has completed.
    current_ = grpc::ByteBuffer(&slice, 1);
    busy_ = true;
    lock.unlock();
    transport_->write(&current_);
    return;
  }
  if (end_ && pins_ == 0) {
    // Set under the lock, so two threads in kick() cannot both send the status.
    finished_ = true;
    grpc::Status status = *end_;
    lock.unlock();
    // The call may be gone as soon as this returns.
    transport_->finish(std::move(status));
  }
}

bool Outbox::pin() {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  ++pins_;
  return true;
}

void Outbox::unpin() {
  {
    std::lock_guard lock(mu_);
    --pins_;
  }
  kick();
}

void Outbox::operation_done(bool ok) {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (!ok) {
      // The client is gone: nothing more can be written.
      queue_.clear();
      if (!end_) end_ = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
  }
  kick();
}

}  // namespace velmar::testserver
