// Spans that travel with tasks on the runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log/log.hpp"
#include "log/sink.hpp"
#include "runtime/channel.hpp"
#include "runtime/driver.hpp"
#include "runtime/task.hpp"

namespace velmar::log {
namespace {

using asio::awaitable;
using runtime::Receiver;
using runtime::spawn;
using runtime::UnboundedSender;
using runtime::unbounded_channel;
using ::testing::ElementsAre;

// Shared by the installed sink and the tests: it is emptied between tests, never replaced, because
// the sink would go on writing to the old object.
std::shared_ptr<Capture> g_capture = std::make_shared<Capture>();

class InstallOnce : public ::testing::Environment {
 public:
  // Debug is the lowest level used here; at Info the "handling" lines would be missing.
  void SetUp() override { install(std::make_unique<CaptureSink>(g_capture), Level::Debug); }
};
// The initialiser registers the environment before the tests run; GoogleTest owns the object and
// deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new InstallOnce);

class TaskSpans : public ::testing::Test {
 protected:
  void SetUp() override { g_capture->clear(); }

  // Drops everything up to a line's first space, so "T  INFO x" gives " INFO x", whose leading
  // space pads the level. With no space, npos + 1 wraps to 0 and the line stays whole.
  static std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : g_capture->lines()) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
};

awaitable<void> handle(std::string what) {
  auto g = span(Level::Info, "handle", {Field("what", quote(what))});
  debug("velmar::test", "handling");
  co_return;
}

// Each worker enters its span, then takes turns with the other through a
// pair of channels, logging at every turn.
awaitable<void> worker(std::string name, Receiver<int> in, UnboundedSender<int> out, bool first) {
  // The guard lives in the coroutine frame, so the span stays open across each co_await below.
  auto g = span(Level::Info, "work", {Field("ws", quote(name))});
  // One worker has to seed the ring, or both would wait in recv() for good. With b first, a
  // receives 0, b 1, a 2 and b 3, which fixes the order of the log lines; the final 4 is read by
  // nobody.
  if (first) out.send(0);
  for (int turn = 0; turn < 2; ++turn) {
    auto v = co_await in.recv();
    if (!v) break;
    info("velmar::test", "turn {}", turn);
    co_await handle(name);
    out.send(*v + 1);
  }
}

TEST_F(TaskSpans, InterleavedTasksEachKeepTheirOwnSpans) {
  auto [a_tx, a_rx] = unbounded_channel<int>();
  auto [b_tx, b_rx] = unbounded_channel<int>();
  auto a = spawn(worker("a", std::move(a_rx), b_tx, false));
  auto b = spawn(worker("b", std::move(b_rx), a_tx, true));
  // This thread's own span is not any task's.
  auto outside = span(Level::Info, "caller");
  a.join();
  b.join();
  EXPECT_THAT(texts(),
              ElementsAre(" INFO work{ws=\"a\"}: velmar::test: turn 0\n",
                          "DEBUG work{ws=\"a\"}:handle{what=\"a\"}: velmar::test: handling\n",
                          " INFO work{ws=\"b\"}: velmar::test: turn 0\n",
                          "DEBUG work{ws=\"b\"}:handle{what=\"b\"}: velmar::test: handling\n",
                          " INFO work{ws=\"a\"}: velmar::test: turn 1\n",
                          "DEBUG work{ws=\"a\"}:handle{what=\"a\"}: velmar::test: handling\n",
                          " INFO work{ws=\"b\"}: velmar::test: turn 1\n",
                          "DEBUG work{ws=\"b\"}:handle{what=\"b\"}: velmar::test: handling\n"));
}

TEST_F(TaskSpans, SpanSurvivesResumeAfterSendFromAnotherThread) {
  auto [tx, rx] = unbounded_channel<int>();
  // The receiver is a parameter, not a capture: parameters move into the coroutine frame, while
  // captures would die with the temporary lambda.
  auto task = spawn([](Receiver<int> rx) -> awaitable<void> {
    auto g = span(Level::Info, "waiting", {Field("n", 1)});
    co_await rx.recv();
    info("velmar::test", "resumed");
  }(std::move(rx)));
  std::thread sender([tx = std::move(tx)] {
    auto theirs = span(Level::Info, "sender_thread");
    // Gives the task time to suspend in recv(), so that the send is what resumes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.send(1);
  });
  task.join();
  sender.join();
  EXPECT_THAT(texts(), ElementsAre(" INFO waiting{n=1}: velmar::test: resumed\n"));
}

TEST_F(TaskSpans, SpawnedTaskStartsWithoutTheSpawnersSpans) {
  auto task = spawn([]() -> awaitable<void> {
    auto g = span(Level::Info, "parent");
    auto child = spawn([]() -> awaitable<void> {
      info("velmar::test", "child");
      co_return;
    }());
    // Awaiting suspends the parent with its span still open, and puts the child's line first.
    co_await child.wait();
    info("velmar::test", "parent");
  }());
  task.join();
  EXPECT_THAT(texts(), ElementsAre(" INFO velmar::test: child\n", " INFO parent: velmar::test: parent\n"));
}

TEST_F(TaskSpans, HandlersOfNoTaskDoNotSeeTheDrivingThreadsSpans) {
  auto mine = span(Level::Info, "lua_call");
  runtime::runtime().post([] { info("velmar::test", "plain handler"); });
  // Joining an empty task makes this thread run the runtime, and with it the handler posted
  // before, while "lua_call" is open.
  spawn([]() -> awaitable<void> { co_return; }()).join();
  info("velmar::test", "after");
  EXPECT_THAT(texts(), ElementsAre(" INFO velmar::test: plain handler\n",
                                   " INFO lua_call: velmar::test: after\n"));
}

TEST_F(TaskSpans, DriverLogsOnceWhenItStartsAndNothingOnStop) {
  runtime::Driver driver;
  // Wait until the driver's own task has run: a task of ours runs after it.
  std::promise<void> ran;
  spawn([](std::promise<void>& ran) -> awaitable<void> {
    ran.set_value();
    co_return;
  }(ran));
  // A future blocks without running the runtime here, which leaves the task to the driver's
  // thread.
  ran.get_future().wait();
  EXPECT_EQ(driver.stop(), runtime::Driver::StopResult::Stopped);
  EXPECT_EQ(driver.stop(), runtime::Driver::StopResult::AlreadyStopped);
  EXPECT_THAT(texts(), ElementsAre(" INFO velmar::ffi::lua::ext::a_sync:  :: driving runtime...\n"));
}

}  // namespace
}  // namespace velmar::log
