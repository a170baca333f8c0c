// The editor on its own thread while a driver thread runs the worker, as in an editor
// that drives the runtime in the background: `send` and `ack` then land while the worker
// is in the middle of looking at its queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "harness.hpp"
#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "list/oplog.hpp"
#include "runtime/driver.hpp"

namespace velmar::testing {
namespace {

// Another replica that types "x" at the start of its text, one patch per keystroke, and
// takes in what the buffer under test sends, so that the history stays linear.
struct Typist {
  sorvane::OpLog log;
  sorvane::Branch branch;
  sorvane::AgentId agent = *log.intern_agent("00000000-0000-0000-0000-0000000000ff");

  std::string prepend_x() {
    sorvane::Frontier before = log.version;
    EXPECT_TRUE(branch.insert(log, agent, 0, "x").ok());
    std::vector<std::uint8_t> bytes = sorvane::encode_patch(log, sorvane::EncodeOptions{}, before);
    return std::string(bytes.begin(), bytes.end());
  }

  void take(const std::string& patch) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size());
    EXPECT_TRUE(sorvane::merge_patch(log, bytes).ok());
    EXPECT_FALSE(branch.merge(log, log.version).has_value());
  }
};

// Keeps handing the worker wake requests, one per trip through the runtime, so that the
// worker keeps going round its queues and the editor's calls often fall in the middle of
// a turn. The requests are answered by the next server change; their receivers are kept
// until then so that waking them logs nothing.
asio::awaitable<void> keep_busy(BufferController c, const std::atomic<bool>* stop) {
  auto ex = co_await asio::this_coro::executor;
  std::deque<runtime::OneShotReceiver<std::monostate>> waiting;
  while (!stop->load(std::memory_order_relaxed)) {
    auto [wake, rx] = runtime::oneshot<std::monostate>();
    while (!waiting.empty() && waiting.front().try_recv().value) waiting.pop_front();
    if (waiting.size() < 10000) {
      if (!c.inner()->poller.send(std::move(wake))) break;
      waiting.push_back(std::move(rx));
    }
    co_await asio::post(ex, asio::use_awaitable);
  }
}

struct Busy {
  std::atomic<bool> stop{false};
  runtime::Task<void> task;
  ~Busy() {
    stop = true;
    task.join();
  }
};

// The editor's cycle is apply, ack, then type: a change sent after an acknowledgement is
// in the text that includes the acknowledged update, so the worker must apply that
// acknowledgement first, however the two calls fall against the worker's own turns.
TEST(EditorThread, ChangeSentAfterAnAckIsAppliedAfterIt) {
  captured_log();
  runtime::Driver driver;
  Buffer b = start_engine_buffer(Uuid::from_halves(7, 1), "doc.txt");
  Typist typist;

  std::string text;  // what the editor shows
  {
    Busy busy;
    busy.task = runtime::spawn(keep_busy(b.controller, &busy.stop));
    for (int round = 0; round < 10000; ++round) {
      b.deliver(typist.prepend_x());
      Result<BufferUpdate, ControllerError> got = run(b.controller.recv());
      ASSERT_TRUE(got.ok()) << round;
      const TextChange& c = got->change;
      ASSERT_EQ(c.start_idx, c.end_idx) << round;
      ASSERT_LE(c.start_idx, text.size()) << round;
      text.insert(c.start_idx, c.content);
      b.controller.ack(got->version);
      // Right after the "x" just received.
      std::uint32_t at = c.start_idx + 1;
      ASSERT_TRUE(b.controller.send({at, at, "y"}).ok());
      text.insert(at, "y");
      std::optional<proto::Operation> sent = run(b.sent.recv());
      ASSERT_TRUE(sent.has_value()) << round;
      typist.take(sent->data());
    }
  }

  Result<std::string, ControllerError> content = run(b.controller.content());
  ASSERT_TRUE(content.ok());
  // A change taken before the acknowledgement lands one place off, in a text of thousands.
  auto [ours, theirs] = std::mismatch(content->begin(), content->end(), text.begin(), text.end());
  EXPECT_TRUE(ours == content->end() && theirs == text.end())
      << "the replica's text differs from the editor's at " << (ours - content->begin()) << " of "
      << text.size();
  EXPECT_TRUE(log_lines_with("clipping TextChange").empty());

  // The worker ends once its controller is gone, and lets go of the outgoing stream.
  b.controller = BufferController({});
  EXPECT_FALSE(run(b.sent.recv()).has_value());
  EXPECT_EQ(driver.stop(), runtime::Driver::StopResult::Stopped);
}

}  // namespace
}  // namespace velmar::testing
