// The one grpc completion queue of the process, and who waits in it.
//
// Every call of ours reports its operations here. Exactly one thread waits in the queue
// at a time, and it handles each completion as it comes: grpc lets every thread that
// waits take part in reading its connections, and with several of them each event would
// first wake another thread to go on waiting in its place. A thread blocked on a task
// of the runtime waits here itself (the runtime's IoWait), so that the reply it waits
// for is read off the connection, handled and handed to its task without waking anyone.
// The blocked thread keeps the queue for a moment after its wait, so that an editor going
// from one await to the next hands nothing back and forth; while no such thread has it,
// the queue's own thread waits in it, and steps aside as soon as one comes.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace velmar::network {

// An operation with grpc, whose tag is this object: complete() runs on the thread that
// took it from the queue, with grpc's result. Whatever the operation hands to the
// runtime must be posted there.
class IoOp {
 public:
  virtual void complete(bool ok) = 0;

 protected:
  ~IoOp() = default;
};

class IoQueue final : public runtime::IoWait {
 public:
  // Created on first use, with its thread, and set as the runtime's IoWait; never
  // destroyed (its thread may still wait in it while the process exits).
  static IoQueue& instance();

  grpc::CompletionQueue* queue() { return &queue_; }

  // The tag to hand grpc with an operation; see IoOp.
  static void* tag(IoOp* op);

  // Runs `f` now, or, on a blocked thread handling a completion that ends its wait, once
  // that thread waits again (or the queue's own thread takes over): for work that a
  // completion asks for but the reply's way to the editor need not wait for.
  void after_reply(std::function<void()> f);

  bool wait(std::chrono::steady_clock::time_point until) override;
  void wake() override;

 private:
  IoQueue();
  // Free: nobody; Own: the queue's own thread; Blocked: a thread blocked on a task,
  // which keeps it for a while after its wait (polling() tells whether it waits now).
  enum class Role { Free, Own, Blocked };

  void run();  // the queue's own thread
  // Takes completions until `stop()`, `deadline` or the queue's end; false when the time ran out.
  template <class Stop>
  bool take(gpr_timespec deadline, Stop&& stop);
  // With mu_ held: a blocked thread waits in the queue now.
  bool polling() const { return waiter_ != std::thread::id(); }
  // With mu_ held: makes the thread that waits in the queue come out of it.
  void kick();
  // Runs what after_reply() put off; with mu_ held by `lock`, which it lets go meanwhile.
  void run_put_off(std::unique_lock<std::mutex>& lock);

  struct Kick final : IoOp {
    IoQueue* queue;
    void complete(bool) override;
  };

  grpc::CompletionQueue queue_;
  std::mutex mu_;
  std::condition_variable role_free_;  // for a blocked thread and for the own thread
  Role role_ = Role::Free;             // guarded by mu_: who has the queue
  std::thread::id waiter_;             // guarded by mu_: the blocked thread waiting in it now
  std::chrono::steady_clock::time_point left_at_;  // guarded by mu_: when it stopped
  std::uint64_t waits_ = 0;            // guarded by mu_: waits of blocked threads begun
  bool own_asleep_ = false;            // guarded by mu_: the own thread sleeps until one ends
  int wanted_ = 0;                     // guarded by mu_: blocked threads waiting for the role
  std::atomic<bool> woken_{false};     // wake() since the blocked thread's wait began
  grpc::Alarm alarm_;                  // fires at once into the queue: the kick
  bool kick_out_ = false;              // guarded by mu_: the alarm is set and has not fired
  Kick kick_op_;
  std::vector<std::function<void()>> put_off_;  // guarded by mu_
};

}  // namespace velmar::network
