#include "runtime/driver.hpp"

#include <system_error>

#include "log/log.hpp"
#include "runtime/flush.hpp"
#include "runtime/task.hpp"

namespace velmar::runtime {
namespace {

constexpr std::string_view kTarget = "velmar::ffi::lua::ext::a_sync";

asio::awaitable<void> drive_runtime(Receiver<std::monostate> stop) {
  log::info(kTarget, " :: driving runtime...");
  // Either a stop value or the closing of the channel ends the drive.
  co_await stop.recv();
}

void drive(Receiver<std::monostate> stop) {
  Runtime::DriverScope as_driver;
  spawn(drive_runtime(std::move(stop))).join();
}

}  // namespace

Driver::Driver() : panicked_(std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = unbounded_channel<std::monostate>();
  try {
    thread_.emplace([rx = std::move(rx), panicked = panicked_]() mutable {
      try {
        drive(std::move(rx));
      } catch (...) {
        panicked->store(true, std::memory_order_release);
      }
    });
  } catch (const std::system_error&) {
    throw DriverStartError();
  }
  stop_tx_ = std::move(tx);
}

Driver::~Driver() {
  // As in stop(): whatever the workers hold goes out while this thread still drives.
  if (thread_) {
    try {
      (void)flush_all(FlushDepth::Sent);
    } catch (...) {
      // A destructor lets nothing escape; the thread is let go all the same.
    }
  }
  stop_tx_ = UnboundedSender<std::monostate>();
  if (thread_) thread_->detach();
}

Driver::StopResult Driver::stop() {
  if (!thread_) return StopResult::AlreadyStopped;
  if (Runtime::on_runtime_thread()) {
    // The driver's own stop task would need this very thread to run.
    throw std::logic_error("a driver cannot be stopped from inside a task");
  }
  // Whatever the workers hold goes out while this thread still drives: the process may
  // end right after the stop.
  (void)flush_all(FlushDepth::Sent);
  std::thread thread = std::move(*thread_);
  thread_.reset();
  if (!stop_tx_.send(std::monostate{})) {
    log::warn(kTarget, "found runtime already stopped while attempting to stop it");
  }
  thread.join();
  return panicked_->load(std::memory_order_acquire) ? StopResult::Panicked : StopResult::Stopped;
}

std::string Driver::debug() const {
  return std::string("Driver(") + stop_tx_.debug() + ", " +
         (thread_ ? "Some(JoinHandle { .. })" : "None") + ")";
}

void Driver::drive_forever() {
  auto [tx, rx] = unbounded_channel<std::monostate>();
  drive(std::move(rx));
  // The sender above is never used or dropped, so the drive cannot end.
  std::terminate();
}

}  // namespace velmar::runtime
