#include "network/io_queue.hpp"

#include <grpc/support/time.h>

#include <exception>

#include "log/log.hpp"

// An operation's tag goes from the thread that starts it to the one that takes it from
// the queue through grpc's locks, which a thread sanitizer cannot see (grpc comes
// uninstrumented): the starting thread says so, and the taking one takes it up before it
// touches the operation. Nothing without the sanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define VELMAR_HANDED_OVER(p) __tsan_release(p)
#define VELMAR_TAKEN_OVER(p) __tsan_acquire(p)
#else
#define VELMAR_HANDED_OVER(p) ((void)(p))
#define VELMAR_TAKEN_OVER(p) ((void)(p))
#endif

namespace velmar::network {
namespace {

constexpr std::string_view kTarget = "velmar::network::io";
// How long a blocked thread keeps the queue after its wait, unused, before the queue's
// own thread takes it back: longer than an editor takes between two awaits of one
// keystroke, short enough that a reply arriving after the editor's last await is read soon.
constexpr std::chrono::microseconds kLeftFor{500};
// How seldom the queue's own thread looks at one long wait of a blocked thread before it
// sleeps until that wait ends.
constexpr std::chrono::microseconds kLongestLook{8000};

gpr_timespec deadline_of(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_micros(us > 0 ? us : 0, GPR_TIMESPAN));
}

}  // namespace

IoQueue& IoQueue::instance() {
  static IoQueue* queue = [] {
    auto* q = new IoQueue();
    runtime::runtime().set_io_wait(q);
    return q;
  }();
  return *queue;
}

IoQueue::IoQueue() {
  kick_op_.queue = this;
  std::thread([this] { run(); }).detach();
}

void* IoQueue::tag(IoOp* op) {
  VELMAR_HANDED_OVER(op);
  return op;
}

template <class Stop>
bool IoQueue::take(gpr_timespec deadline, Stop&& stop) {
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    switch (queue_.AsyncNext(&tag, &ok, deadline)) {
      case grpc::CompletionQueue::TIMEOUT: return false;
      case grpc::CompletionQueue::SHUTDOWN: return true;  // never: the queue lives on
      case grpc::CompletionQueue::GOT_EVENT: break;
    }
    VELMAR_TAKEN_OVER(tag);
    try {
      static_cast<IoOp*>(tag)->complete(ok);
    } catch (const std::exception& e) {
      log::error(kTarget, "handling a transport completion failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "handling a transport completion failed");
    }
    if (stop()) return true;
  }
}

void IoQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The queue goes to this thread once it is free, or once a blocked thread has left it
    // unused for kLeftFor; until then the blocked thread keeps it, so that going back to
    // waiting costs it nothing. It tells nobody when it leaves (unless this thread sleeps
    // without a limit, below): this thread looks again when that time is up.
    auto look_every = kLeftFor;
    std::uint64_t waits_seen = waits_;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (wanted_ == 0 && (role_ == Role::Free || (role_ == Role::Blocked && !polling() && now - left_at_ >= kLeftFor)))
        break;
      if (role_ == Role::Blocked && !polling()) {
        role_free_.wait_until(lock, left_at_ + kLeftFor);
      } else if (role_ == Role::Blocked) {
        // A blocked thread waits in the queue. While waits come and go (an editor
        // awaiting one reply after another) this thread looks every kLeftFor; while one
        // wait goes on, ever less often, and after kLongestLook it sleeps until that
        // wait's end tells it.
        if (waits_ != waits_seen) {
          waits_seen = waits_;
          look_every = kLeftFor;
        } else {
          look_every *= 2;
        }
        if (look_every >= kLongestLook) {
          own_asleep_ = true;
          role_free_.wait(lock);
          own_asleep_ = false;
        } else {
          role_free_.wait_until(lock, now + look_every);
        }
      } else {
        // Free, with a blocked thread about to take it.
        role_free_.wait_until(lock, now + kLeftFor);
      }
    }
    role_ = Role::Own;
    run_put_off(lock);
    lock.unlock();
    // Each completion is looked at on its own: a blocked thread that comes meanwhile
    // kicks, and then takes over.
    (void)take(gpr_inf_future(GPR_CLOCK_MONOTONIC), [&] {
      std::lock_guard look(mu_);
      return wanted_ > 0;
    });
    lock.lock();
    role_ = Role::Free;
    role_free_.notify_all();
  }
}

bool IoQueue::wait(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // A wake that came before this wait began is for it: the runtime asks for the wait
  // after letting its own lock go, and work may be queued in between.
  if (woken_.exchange(false)) return true;
  run_put_off(lock);
  if (woken_.exchange(false)) return true;
  ++wanted_;
  bool in_time = true;
  while ((role_ == Role::Own || polling()) && !woken_.load()) {
    if (role_ == Role::Own) kick();
    if (role_free_.wait_until(lock, until) == std::cv_status::timeout) {
      in_time = false;
      break;
    }
  }
  --wanted_;
  if (const bool woken = woken_.exchange(false); woken || !in_time) {
    role_free_.notify_all();  // the own thread may go on
    return woken;
  }
  role_ = Role::Blocked;
  ++waits_;
  waiter_ = std::this_thread::get_id();
  lock.unlock();
  in_time = take(deadline_of(until), [&] { return woken_.load(); });
  lock.lock();
  left_at_ = std::chrono::steady_clock::now();
  waiter_ = std::thread::id();
  if (own_asleep_) role_free_.notify_all();
  return woken_.exchange(false) || in_time;
}

void IoQueue::wake() {
  std::lock_guard lock(mu_);
  woken_.store(true);
  if (polling()) {
    // The waiter itself handles a completion that queued work: it looks at woken_ next.
    if (waiter_ != std::this_thread::get_id()) kick();
  } else {
    role_free_.notify_all();
  }
}

void IoQueue::after_reply(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    // Only a waiter about to leave puts it off: one that goes on waiting (the reply woke
    // nobody) would hold it back until something else woke it.
    if (waiter_ == std::this_thread::get_id() && woken_.load()) {
      put_off_.push_back(std::move(f));
      return;
    }
  }
  f();
}

void IoQueue::run_put_off(std::unique_lock<std::mutex>& lock) {
  while (!put_off_.empty()) {
    std::vector<std::function<void()>> due = std::move(put_off_);
    put_off_.clear();
    lock.unlock();
    for (auto& f : due) {
      try {
        f();
      } catch (const std::exception& e) {
        log::error(kTarget, "work put off by a transport completion failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "work put off by a transport completion failed");
      }
    }
    lock.lock();
  }
}

void IoQueue::kick() {
  if (kick_out_) return;
  kick_out_ = true;
  // A deadline already past fires at once, on this thread: no timer thread is woken.
  alarm_.Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag(&kick_op_));
}

void IoQueue::Kick::complete(bool) {
  std::lock_guard lock(queue->mu_);
  queue->kick_out_ = false;
}

}  // namespace velmar::network
