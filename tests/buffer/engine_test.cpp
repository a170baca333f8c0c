// The worker on the text engine: patches between two real replicas.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "network/messages.hpp"
#include "rope/utf8.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/oplog.hpp"

namespace velmar::testing {
namespace {

struct Pair : ::testing::Test {
  void SetUp() override {
    captured_log();
    run(settle());
    captured_log().clear();
  }

  static Buffer make(std::uint64_t id) { return start_engine_buffer(Uuid::from_halves(7, id), "doc.txt"); }

  Buffer a = make(1);
  Buffer b = make(2);
};

// Every patch `from` has sent so far.
asio::awaitable<std::vector<std::string>> sent_by(Buffer& from) {
  co_await settle();
  std::vector<std::string> out;
  for (auto got = from.sent.try_recv(); got.value; got = from.sent.try_recv()) {
    out.push_back(got.value->data());
  }
  co_return out;
}

asio::awaitable<void> pass(Buffer& from, Buffer& to) {
  for (std::string& patch : co_await sent_by(from)) to.deliver(std::move(patch));
  co_await settle();
}

// Pulls and acknowledges every update.
asio::awaitable<std::vector<BufferUpdate>> pull_all(Buffer& e) {
  std::vector<BufferUpdate> out;
  for (;;) {
    auto got = co_await e.controller.try_recv();
    EXPECT_TRUE(got.ok());
    if (!got.ok() || !got.value()) break;
    out.push_back(*got.value());
    e.controller.ack(got.value()->version);
  }
  co_return out;
}

TEST_F(Pair, ReplaceTravelsAsOnePatchAndArrivesDeletionFirst) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(a.controller.send({0, 0, "abc"}).ok());
    EXPECT_TRUE(a.controller.send({0, 2, "xy"}).ok());
    std::vector<std::string> patches = co_await sent_by(a);
    EXPECT_EQ(patches.size(), 2u);
    for (std::string& p : patches) b.deliver(std::move(p));
    co_await settle();
    std::vector<BufferUpdate> got = co_await pull_all(b);
    CO_ASSERT_TRUE(got.size() == 3u);
    EXPECT_EQ(got[0].change, (TextChange{0, 0, "abc"}));
    EXPECT_EQ(got[1].change, (TextChange{0, 2, ""}));
    EXPECT_EQ(got[2].change, (TextChange{0, 0, "xy"}));
    EXPECT_EQ(must(co_await b.controller.content()), "xyc");
  }());
}

TEST_F(Pair, DeletionAlreadyMadeConcurrentlyStillMovesTheEditorOn) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(a.controller.send({0, 0, "abc"}).ok());
    co_await pass(a, b);
    co_await pull_all(b);
    EXPECT_TRUE(a.controller.send({1, 2, ""}).ok());
    EXPECT_TRUE(b.controller.send({1, 2, ""}).ok());
    co_await pass(a, b);
    std::vector<BufferUpdate> got = co_await pull_all(b);
    CO_ASSERT_TRUE(got.size() == 1u);
    EXPECT_EQ(got[0].change, (TextChange{0, 0, ""}));
    // Nothing is left to deliver, and the editor's text is the replica's.
    EXPECT_EQ(must(co_await b.controller.try_recv()), std::optional<BufferUpdate>());
    EXPECT_EQ(b.controller.inner()->local_version.get(), b.controller.inner()->latest_version.get());
    EXPECT_EQ(must(co_await b.controller.content()), "ac");
  }());
}

TEST_F(Pair, OwnEditLeavesVersionsEqualButWaitingChangesStayDeliverable) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "12"}).ok());
    co_await settle();
    EXPECT_EQ(b.controller.inner()->local_version.get(), b.controller.inner()->latest_version.get());
    co_await pull_all(b);

    EXPECT_TRUE(a.controller.send({0, 0, "xy"}).ok());
    co_await pass(a, b);
    EXPECT_TRUE(b.controller.send({2, 2, "3"}).ok());  // typed before looking at the waiting change
    co_await settle();
    std::vector<BufferUpdate> got = co_await pull_all(b);
    CO_ASSERT_TRUE(got.size() == 1u);
    EXPECT_EQ(got[0].change.content, "xy");
    std::string text = must(co_await b.controller.content());
    EXPECT_TRUE(text == "xy123" || text == "123xy") << text;
    co_await pass(b, a);
    co_await pull_all(a);
    EXPECT_EQ(must(co_await a.controller.content()), text);
  }());
}

// The replica keeps its walk over the waiting changes between updates: a patch merged or
// an edit typed halfway through must start it again from the text the editor has.
TEST_F(Pair, UpdatesPulledOneAtATimeFollowMergesAndEditsInBetween) {
  run([&]() -> asio::awaitable<void> {
    std::string shown;  // b's editor text
    auto type = [&](Buffer& e, TextChange c, std::string* text) {
      EXPECT_TRUE(e.controller.send(c).ok());
      if (text) text->replace(c.start_idx, c.end_idx - c.start_idx, c.content);
    };
    auto pull = [&](std::size_t n) -> asio::awaitable<std::size_t> {
      std::size_t taken = 0;
      for (; taken < n; ++taken) {
        auto got = co_await b.controller.try_recv();
        EXPECT_TRUE(got.ok());
        if (!got.ok() || !got.value()) break;
        const TextChange& c = got.value()->change;
        shown.replace(c.start_idx, c.end_idx - c.start_idx, c.content);
        b.controller.ack(got.value()->version);
      }
      co_return taken;
    };
    for (const char* word : {"one ", "two ", "three ", "four "}) type(a, {0, 0, word}, nullptr);
    type(a, {2, 6, ""}, nullptr);
    for (const char* word : {"A", "B", "C"}) type(b, {0, 0, word}, &shown);
    co_await pass(a, b);
    EXPECT_EQ(co_await pull(2), 2u);
    type(a, {0, 0, "zero "}, nullptr);
    co_await pass(a, b);  // merged halfway through the walk
    co_await pull(SIZE_MAX);
    EXPECT_EQ(must(co_await b.controller.content()), shown);

    type(a, {0, 5, "nil "}, nullptr);
    type(a, {3, 3, "!"}, nullptr);
    type(b, {0, 0, "D"}, &shown);
    co_await pass(a, b);
    EXPECT_EQ(co_await pull(1), 1u);
    type(b, {1, 2, "x"}, &shown);  // typed halfway through the walk
    co_await settle();
    co_await pull(SIZE_MAX);
    EXPECT_EQ(must(co_await b.controller.content()), shown);
    co_await pass(b, a);
    co_await pull_all(a);
    EXPECT_EQ(must(co_await a.controller.content()), shown);
  }());
}

TEST_F(Pair, AcknowledgedVersionsAreCheckedAgainstTheLog) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(a.controller.send({0, 0, "ab"}).ok());  // Times 0, 1 in both logs once merged
    co_await pass(a, b);
    co_await pull_all(b);
    EXPECT_TRUE(a.controller.send({2, 2, "c"}).ok());   // concurrent with b's own edit below
    EXPECT_TRUE(b.controller.send({0, 0, "z"}).ok());   // b's Time 2
    co_await pass(a, b);              // a's insert becomes b's Time 3
    buffer::Frontier before = b.controller.inner()->local_version.get();
    EXPECT_EQ(before, (buffer::Frontier{2}));
    b.controller.ack({1, 2});  // 1 is an ancestor of 2
    b.controller.ack({2, 4});  // 4 is not in the log
    b.controller.ack({2, 2});  // [2] itself, the version b already has
    co_await settle();
    EXPECT_EQ(b.controller.inner()->local_version.get(), before);
    EXPECT_EQ(log_lines_with("ignoring acknowledged version").size(), 2u);
    // Given back in another order and with an entry twice, it is still [2, 3]: the update
    // that led there is not delivered again.
    b.controller.ack({3, 2, 3});
    co_await settle();
    EXPECT_EQ(b.controller.inner()->local_version.get(), (buffer::Frontier{2, 3}));
    EXPECT_EQ(log_lines_with("ignoring acknowledged version").size(), 2u);
    EXPECT_EQ(must(co_await b.controller.try_recv()), std::optional<BufferUpdate>());
  }());
}

TEST_F(Pair, DamagedAndEmptyPatchesAreRefusedWhileTheGoodOneMerges) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(a.controller.send({0, 0, "hi"}).ok());
    std::vector<std::string> patches = co_await sent_by(a);
    CO_ASSERT_TRUE(patches.size() == 1u);
    std::string damaged = patches[0];
    damaged[damaged.size() / 2] ^= 0x5A;
    b.deliver(damaged);
    b.deliver("");
    b.deliver(patches[0]);
    co_await settle();
    EXPECT_EQ(must(co_await b.controller.content()), "hi");
  }());
  EXPECT_EQ(log_lines_with("could not deserialize operation from server: ParseError").size(), 2u);
}

TEST_F(Pair, InsertedTextThatIsNotUtf8IsDroppedAndTheDeletionStillGoesOut) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(a.controller.send({0, 0, "ab"}).ok());
    EXPECT_TRUE(a.controller.send({0, 0, "\xff"}).ok());
    EXPECT_TRUE(a.controller.send({0, 1, "\xc3"}).ok());
    std::vector<std::string> patches = co_await sent_by(a);
    EXPECT_EQ(patches.size(), 2u);  // "ab", then the deletion alone
    EXPECT_EQ(must(co_await a.controller.content()), "b");
  }());
  EXPECT_EQ(log_lines_with("dropping inserted text that is not valid UTF-8").size(), 2u);
}

// A well-formed patch of one insert recorded at `pos` in an empty document, with or
// without its text: something no branch can apply.
std::string unappliable_patch(std::uint64_t pos, bool with_text) {
  sorvane::OpLog log;
  sorvane::AgentId agent = *log.intern_agent("00000000-0000-0000-0000-0000000000ff");
  log.push_op(0, sorvane::DirectedSpan{pos, pos + 1, true}, sorvane::OpKind::Insert,
              with_text ? std::optional<std::string_view>("x") : std::nullopt);
  log.assign_next_seqs(agent, 0, 1);
  log.history.insert(sorvane::Frontier{}, sorvane::Span{0, 1});
  log.version.advance_by_span(sorvane::Frontier{}, sorvane::Span{0, 1});
  sorvane::EncodeOptions options;
  options.with_inserted_text = with_text;
  std::vector<std::uint8_t> bytes = sorvane::encode_patch(log, options, sorvane::Frontier{});
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(Pair, PatchNoBranchCouldApplyIsRefusedAndTheWorkerGoesOn) {
  run([&]() -> asio::awaitable<void> {
    b.deliver(unappliable_patch(5, true));   // outside the empty document
    b.deliver(unappliable_patch(0, false));  // an insert without its text
    EXPECT_TRUE(a.controller.send({0, 0, "ok"}).ok());
    co_await pass(a, b);
    std::vector<BufferUpdate> got = co_await pull_all(b);
    CO_ASSERT_TRUE(got.size() == 1u);
    EXPECT_EQ(got[0].change, (TextChange{0, 0, "ok"}));
    EXPECT_EQ(must(co_await b.controller.content()), "ok");
  }());
  EXPECT_EQ(log_lines_with("could not deserialize operation from server: ParseError").size(), 2u);
  EXPECT_TRUE(log_lines_with("buffer replica failed").empty());
}

// A paste larger than a patch may carry travels as several: each fits a message, a peer
// that takes them one update at a time has the right text after each, and a replica that
// merges the stored patches later in their arrival order ends with the same text.
TEST_F(Pair, ALargePasteTravelsAsPatchesThatEachFitAMessageAndConverge) {
  std::string paste;
  paste.reserve(6'000'000);
  for (int i = 0; paste.size() < 6'000'000; ++i) paste += i % 97 == 0 ? "字" : std::string(1, 'a' + i % 26);
  Buffer late = make(3);
  EXPECT_TRUE(b.controller.send({0, 0, "bob"}).ok());
  EXPECT_TRUE(a.controller.send(TextChange{0, 0, paste}).ok());
  std::vector<std::string> from_a = run(sent_by(a));
  std::vector<std::string> from_b = run(sent_by(b));
  EXPECT_GE(from_a.size(), 6u);
  for (const std::string& p : from_a) {
    EXPECT_LE(network::operation_message(p).ByteSizeLong(), network::kMaxMessageBytes);
  }
  for (const std::string& p : from_b) late.deliver(p);
  for (const std::string& p : from_a) late.deliver(p);
  for (const std::string& p : from_a) b.deliver(p);
  for (const std::string& p : from_b) a.deliver(p);
  run(settle());
  std::string shown = "bob";  // b's editor applies each update to its own text
  for (const BufferUpdate& u : run(pull_all(b))) {
    const std::size_t from = sorvane::utf8::byte_offset(shown, u.change.start_idx);
    const std::size_t to = sorvane::utf8::byte_offset(shown, u.change.end_idx);
    shown.replace(from, to - from, u.change.content);
  }
  const std::string text = must(run(b.controller.content()));
  EXPECT_EQ(text.size(), paste.size() + 3);
  EXPECT_TRUE(shown == text);
  EXPECT_TRUE(must(run(a.controller.content())) == text);
  EXPECT_TRUE(must(run(late.controller.content())) == text);
  // Both go on editing and still agree.
  EXPECT_TRUE(a.controller.send({0, 0, "A"}).ok());
  EXPECT_TRUE(b.controller.send({1000, 2'000'000, "B"}).ok());
  run(pass(a, b));
  run(pass(b, a));
  const std::string after = must(run(a.controller.content()));
  EXPECT_EQ(sorvane::utf8::count_chars(after), sorvane::utf8::count_chars(text) - 1'999'000 + 2);
  EXPECT_TRUE(must(run(b.controller.content())) == after);
}

}  // namespace
}  // namespace velmar::testing
