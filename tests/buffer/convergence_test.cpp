// Several replicas of one buffer, each with its own worker, joined by an in-memory relay
// that holds every patch on each link and hands them on late and in bursts (each link
// keeps its order, links move independently). Their editors make random concurrent edits, and
// pull, apply and acknowledge random numbers of updates. At the end every editor's text
// equals its replica's content, and all replicas agree.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "api/hash.hpp"
#include "harness.hpp"
#include "rope/rope.hpp"

namespace velmar::testing {
namespace {

// Inserted pieces mix one-, two- and three-byte characters, so positions must count
// characters.
const char* const kPieces[] = {"a", "bc", "é", "漢字", "xyz", "\n", "ü"};

struct Editor {
  Buffer buffer;
  sorvane::Rope text;  // what the editor shows
  int hashes_checked = 0;
};

// The server between the replicas: what a replica sends waits on its way up, the server
// takes it in the order it arrives and queues it for every other replica, and each
// replica's way down delivers in that order, each link at its own pace.
class Relay {
 public:
  explicit Relay(std::size_t n) : up_(n), down_(n) {}

  // Takes every patch the replicas have sent so far onto their way up.
  void collect(std::vector<Editor>& editors) {
    for (std::size_t from = 0; from < editors.size(); ++from) {
      for (auto got = editors[from].buffer.sent.try_recv(); got.value;
           got = editors[from].buffer.sent.try_recv()) {
        up_[from].push_back(got.value->data());
      }
    }
  }

  // The server takes up to `count` patches from one replica's way up.
  bool take(std::size_t from, std::size_t count) {
    bool any = false;
    for (; count > 0 && !up_[from].empty(); --count, any = true) {
      for (std::size_t to = 0; to < down_.size(); ++to) {
        if (to != from) down_[to].push_back(up_[from].front());
      }
      up_[from].pop_front();
    }
    return any;
  }

  // Hands on up to `count` patches of one replica's way down.
  bool deliver(std::vector<Editor>& editors, std::size_t to, std::size_t count) {
    bool any = false;
    for (; count > 0 && !down_[to].empty(); --count, any = true) {
      editors[to].buffer.deliver(std::move(down_[to].front()));
      down_[to].pop_front();
    }
    return any;
  }

  bool flush(std::vector<Editor>& editors) {
    bool any = false;
    for (std::size_t i = 0; i < up_.size(); ++i) any |= take(i, SIZE_MAX);
    for (std::size_t i = 0; i < down_.size(); ++i) any |= deliver(editors, i, SIZE_MAX);
    return any;
  }

 private:
  std::vector<std::deque<std::string>> up_;
  std::vector<std::deque<std::string>> down_;
};

// Takes up to `count` updates, applying and acknowledging each; checks every hash against
// the editor's own text before the change. Returns how many it took.
asio::awaitable<int> pull(Editor& e, int count, std::mt19937& rng) {
  int taken = 0;
  for (; taken < count; ++taken) {
    auto got = co_await e.buffer.controller.try_recv();
    EXPECT_TRUE(got.ok());
    if (!got.ok() || !got.value()) break;
    BufferUpdate u = std::move(*got.value());
    if (rng() % 4 == 0) {
      // Not acknowledged yet: the same change comes again.
      auto again = co_await e.buffer.controller.try_recv();
      EXPECT_TRUE(again.ok() && again.value());
      if (again.ok() && again.value()) {
        EXPECT_EQ(again.value()->change, u.change);
        EXPECT_EQ(again.value()->version, u.version);
        if (again.value()->hash) {
          EXPECT_EQ(*again.value()->hash, content_hash(e.text.to_string()));
          ++e.hashes_checked;
        }
      }
    }
    if (u.hash) {
      EXPECT_EQ(*u.hash, content_hash(e.text.to_string()));
      ++e.hashes_checked;
    }
    const TextChange& c = u.change;
    EXPECT_LE(c.start_idx, c.end_idx);
    EXPECT_LE(c.end_idx, e.text.len_chars());
    if (c.start_idx < c.end_idx) e.text.remove(c.start_idx, c.end_idx);
    if (!c.content.empty()) e.text.insert(c.start_idx, c.content);
    e.buffer.controller.ack(u.version);
  }
  co_return taken;
}

void random_edit(Editor& e, std::mt19937& rng) {
  std::uint32_t len = static_cast<std::uint32_t>(e.text.len_chars());
  std::uint32_t start = len == 0 ? 0 : rng() % (len + 1);
  std::uint32_t end = start;
  if (len > 0 && rng() % 3 == 0) end = std::min<std::uint32_t>(len, start + 1 + rng() % 4);
  std::string content;
  if (end == start || rng() % 2 == 0) content = kPieces[rng() % std::size(kPieces)];
  ASSERT_TRUE(e.buffer.controller.send({start, end, content}).ok());
  if (start < end) e.text.remove(start, end);
  if (!content.empty()) e.text.insert(start, content);
}

asio::awaitable<void> converge(std::size_t n, unsigned seed, int steps) {
  std::mt19937 rng(seed);
  std::vector<Editor> editors;
  for (std::size_t i = 0; i < n; ++i) {
    editors.push_back(
        Editor{start_engine_buffer(Uuid::from_halves(0x1000 + seed, i + 1), "shared.txt"), {}, 0});
  }
  Relay relay(n);

  for (int step = 0; step < steps; ++step) {
    Editor& e = editors[rng() % n];
    switch (rng() % 4) {
      case 0:
      case 1:
        random_edit(e, rng);
        break;
      case 2:
        if (rng() % 2 == 0) {
          relay.take(rng() % n, 1 + rng() % 5);
        } else {
          relay.deliver(editors, rng() % n, 1 + rng() % 5);
        }
        break;
      default:
        co_await pull(e, 1 + static_cast<int>(rng() % 6), rng);
        break;
    }
    if (rng() % 3 == 0) co_await settle(3);
    relay.collect(editors);
  }

  // Quiet down: every patch delivered, every update applied.
  for (int round = 0; round < 100; ++round) {
    co_await settle();
    relay.collect(editors);
    bool moved = relay.flush(editors);
    co_await settle();
    for (Editor& e : editors) moved |= co_await pull(e, INT32_MAX, rng) > 0;
    if (!moved) break;
  }

  std::string expected = editors[0].text.to_string();
  int hashes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    auto content = co_await editors[i].buffer.controller.content();
    EXPECT_TRUE(content.ok());
    if (content.ok()) {
      EXPECT_EQ(*content, editors[i].text.to_string());
    }
    EXPECT_EQ(editors[i].text.to_string(), expected);
    hashes += editors[i].hashes_checked;
  }
  EXPECT_GT(hashes, 0);
}

TEST(Convergence, ReplicasAgreeAfterRandomConcurrentEdits) {
  captured_log();
  struct Case {
    std::size_t replicas;
    unsigned seed;
  } cases[] = {{2, 1}, {2, 2}, {3, 3}, {3, 4}, {4, 5}, {4, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.replicas << " replicas, seed " << c.seed);
    run(converge(c.replicas, c.seed, 600));
  }
  // A replica that refused a patch would show here; none may.
  EXPECT_TRUE(log_lines_with("could not deserialize operation").empty());
  EXPECT_TRUE(log_lines_with("buffer replica failed").empty());
}

}  // namespace
}  // namespace velmar::testing
