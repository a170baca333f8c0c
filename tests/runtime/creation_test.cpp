// Runs in a process of its own: the runtime must not exist yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "runtime/driver.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace velmar::runtime {
namespace {

// Caps descriptors at the lowest free one, so nothing new can be opened.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit capped = saved_;
    capped.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &capped);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RuntimeCreation, FailureIsReportedAndTheNextUserRetries) {
#if defined(__SANITIZE_ADDRESS__)
  // The address and undefined-behaviour checkers need descriptors of their
  // own and report false errors when none is left.
  GTEST_SKIP() << "needs a free descriptor for the sanitizer runtime";
#endif
  {
    NoFreeDescriptors limit;
    try {
      runtime();
      FAIL() << "the runtime came up without descriptors";
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("could not create the asynchronous runtime: "));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Too many open files"));
    }
    EXPECT_THROW(spawn([]() -> asio::awaitable<void> { co_return; }()), RuntimeError);
    // A driver thread that cannot get the runtime ends; stop reports it.
    Driver driver;
    EXPECT_EQ(driver.stop(), Driver::StopResult::Panicked);
  }
  Runtime& rt = runtime();
  EXPECT_EQ(&rt, &runtime());
  EXPECT_EQ(spawn([]() -> asio::awaitable<int> { co_return 1; }()).join(), 1);
}

}  // namespace
}  // namespace velmar::runtime
