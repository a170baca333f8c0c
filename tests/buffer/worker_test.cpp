// The worker's own logic on a replica with a linear history (fake_replica.hpp): what it
// sends, what it delivers and when, what it logs, and how it stops.
#include <gtest/gtest.h>

#include "api/hash.hpp"
#include "network/messages.hpp"
#include "rope/utf8.hpp"
#include "fake_replica.hpp"
#include "harness.hpp"

namespace velmar::testing {
namespace {

using buffer::Frontier;

// The captured log is shared by the whole test program, so assertions on log lines hold only if
// earlier workers have finished and the log is then emptied, in that order. Tests that loop over
// cases and count log lines repeat both steps for each case.
struct Fixture : ::testing::Test {
  // Workers of earlier tests finish first, so that their last lines are not taken for ours.
  void SetUp() override {
    run(settle());
    captured_log().clear();
  }

  // Borrowed: start() gives the replica itself away, so this pointer is good only while the new
  // owner keeps it, and another start() moves it to the newest replica. Tests use it to look at
  // the merged state directly or to make the replica fail.
  FakeReplica* replica = nullptr;

  // The capacity bounds the queue of outgoing patches. The default leaves ordinary tests plenty of
  // room; tests about a full queue pass 1 or 2, so that a second or third unread patch makes the
  // worker wait.
  Buffer start(std::size_t capacity = 256) {
    auto r = std::make_unique<FakeReplica>();
    // Taken before the move, because r is null afterwards.
    replica = r.get();
    return start_buffer(std::move(r), capacity);
  }
};

// Returns a copy, since callers pass an operation held by a temporary optional, as in
// data_of(*co_await b.sent.recv()), which is gone at the end of that statement.
std::string data_of(const proto::Operation& op) { return op.data(); }

// Takes everything the worker has sent so far.
std::vector<std::string> drain(Buffer& b) {
  std::vector<std::string> out;
  // try_recv() does not wait, so this sees only patches already queued. Callers first await
  // content(), whose answer comes after the changes sent before it have been applied, or else an
  // empty result would prove nothing.
  for (auto got = b.sent.try_recv(); got.value; got = b.sent.try_recv()) out.push_back(data_of(*got.value));
  return out;
}

// The fake numbers one operation per character from 0, and a frontier names the last one.
// Inserting "ab" makes operations 0 and 1, hence Frontier{1}. The two empty changes must add no
// operation, or both versions would move past 1.
TEST_F(Fixture, ChangeThatDoesNothingSendsNothingAndKeepsVersions) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "ab"}).ok());
    EXPECT_EQ(must(co_await b.controller.content()), "ab");
    drain(b);
    EXPECT_TRUE(b.controller.send({1, 1, ""}).ok());
    EXPECT_TRUE(b.controller.send({2, 1, ""}).ok());  // reversed range: nothing to delete
    EXPECT_EQ(must(co_await b.controller.content()), "ab");
    EXPECT_TRUE(drain(b).empty());
    EXPECT_EQ(b.controller.inner()->latest_version.get(), Frontier{1});
    EXPECT_EQ(b.controller.inner()->local_version.get(), Frontier{1});
  }());
}

// Every case starts from "abc", so the largest valid end is 3. In {5, 7, "x"} the start also lies
// past the text: both ends become 3 and the insertion goes out as I3:x, yet the warning names only
// the end. {4, 4, ""} still warns although nothing is left to send. The last case shows that
// positions count characters, not bytes.
TEST_F(Fixture, EndsPastTheTextAreClippedWithAWarning) {
  struct Case {
    TextChange change;
    std::string text;
    std::string sent;
    std::string warning;  // empty: none
  } cases[] = {
      {{1, 9, ""}, "a", "D1:3\n", "clipping TextChange end span from 9 to 3"},
      {{5, 7, "x"}, "abcx", "I3:x\n", "clipping TextChange end span from 7 to 3"},
      {{4, 4, ""}, "abc", "", "clipping TextChange end span from 4 to 3"},
      {{1, 2, "é"}, "aéc", "D1:2\nI1:é\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    run(settle());
    captured_log().clear();
    Buffer b = start();
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(b.controller.send({0, 0, "abc"}).ok());
      co_await b.controller.content();
      drain(b);
      EXPECT_TRUE(b.controller.send(c.change).ok());
      EXPECT_EQ(must(co_await b.controller.content()), c.text);
      std::vector<std::string> sent = drain(b);
      // An empty expectation means that no patch was sent at all, not that one patch with empty
      // data was.
      if (c.sent.empty()) {
        EXPECT_TRUE(sent.empty());
      } else {
        EXPECT_EQ(sent, std::vector<std::string>{c.sent});
      }
    }());
    auto warnings = log_lines_with("clipping TextChange");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // ASSERT rather than EXPECT, because the next checks index warnings[0] and must not run on
      // an empty vector.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(" WARN "), std::string::npos);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos);
    }
  }
}

// Deleting first keeps the position of the insertion valid: "abc" becomes "c" and then "xyc". The
// setup uses operations 0 to 2, the deletion of two characters 3 and 4, and the insertion 5 and 6,
// which gives Frontier{6}.
TEST_F(Fixture, ReplaceIsOnePatchWithTheDeletionFirst) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "abc"}).ok());
    co_await b.controller.content();
    drain(b);
    EXPECT_TRUE(b.controller.send({0, 2, "xy"}).ok());
    EXPECT_EQ(must(co_await b.controller.content()), "xyc");
    EXPECT_EQ(drain(b), std::vector<std::string>{"D0:2\nI0:xy\n"});
    // Both versions move to the new operations, so the editor is not woken for its own edit.
    EXPECT_EQ(b.controller.inner()->latest_version.get(), Frontier{6});
    EXPECT_EQ(b.controller.inner()->local_version.get(), Frontier{6});
  }());
}

// Until ack() moves the local version, try_recv() hands out the same update again, here with
// version 4 for the five characters numbered 0 to 4. Each delivery counts, repeats included, and
// the tenth also carries a hash; the eleventh and twelfth show that it is not sent from then on
// with every update.
TEST_F(Fixture, UnacknowledgedChangeIsDeliveredAgainAndTheTenthCarriesTheHash) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    // A fresh controller has nothing to give and does not ask the worker.
    EXPECT_EQ(must(co_await b.controller.try_recv()), std::optional<BufferUpdate>());
    b.deliver("I0:hello");
    CO_ASSERT_TRUE((co_await b.controller.poll()).ok());
    for (int i = 1; i <= 12; ++i) {
      auto got = co_await b.controller.try_recv();
      CO_ASSERT_TRUE(got.ok() && got.value());
      EXPECT_EQ(got.value()->change, (TextChange{0, 0, "hello"}));
      EXPECT_EQ(got.value()->version, (Version{4}));
      if (i == 10) {
        EXPECT_EQ(got.value()->hash, content_hash(""));  // the text before the change
      } else {
        EXPECT_EQ(got.value()->hash, std::nullopt) << i;
      }
    }
    b.controller.ack({4});
    EXPECT_EQ(must(co_await b.controller.try_recv()), std::optional<BufferUpdate>());
  }());
}

// Each server patch is its own update, and the second is offered only once the first is
// acknowledged. If the worker served the delta request before the queued ack, try_recv() would
// return "ab" again instead of "cd" at position 2.
TEST_F(Fixture, AckIsAppliedBeforeTheNextRequest) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    b.deliver("I0:ab");
    b.deliver("I2:cd");
    auto first = co_await b.controller.recv();
    CO_ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->change, (TextChange{0, 0, "ab"}));
    b.controller.ack(first->version);
    auto second = co_await b.controller.try_recv();  // no wait in between
    CO_ASSERT_TRUE(second.ok() && second.value());
    EXPECT_EQ(second.value()->change, (TextChange{2, 2, "cd"}));
    EXPECT_EQ(second.value()->version, (Version{3}));
  }());
}

// content() hands over the whole text and so acknowledges everything merged, which is why the
// following try_recv() is empty. The delivery counter is not reset by it, and an empty answer does
// not count.
TEST_F(Fixture, AfterContentNothingIsPendingAndTheCounterGoesOn) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    b.deliver("I0:ab");
    co_await b.controller.poll();
    for (int i = 0; i < 3; ++i) co_await b.controller.try_recv();
    b.deliver("I2:cd");
    co_await settle();
    EXPECT_EQ(must(co_await b.controller.content()), "abcd");
    EXPECT_EQ(must(co_await b.controller.try_recv()), std::optional<BufferUpdate>());
    b.deliver("I4:e");
    co_await b.controller.poll();
    // Three deliveries came before content(), so numbering goes on at 4 and the seventh pass of
    // this loop is the tenth delivery. Its hash covers "abcd", the text before the still
    // unacknowledged "e".
    for (int i = 4; i <= 10; ++i) {
      auto got = co_await b.controller.try_recv();
      CO_ASSERT_TRUE(got.ok() && got.value());
      EXPECT_EQ(got.value()->hash.has_value(), i == 10) << i;
      if (i == 10) {
        EXPECT_EQ(got.value()->hash, content_hash("abcd"));
      }
    }
  }());
}

// A bad patch costs one error line and nothing else: the worker keeps running, merges the next
// patch and does not call the callback for the one it could not read.
TEST_F(Fixture, PatchThatDoesNotDecodeIsLoggedAndLaterOnesMerge) {
  Buffer b = start();
  int calls = 0;
  b.controller.callback(BufferCallback([&](BufferController) { ++calls; }));
  run([&]() -> asio::awaitable<void> {
    b.deliver("garbage");
    b.deliver("I0:ok");
    co_await settle();
    EXPECT_EQ(must(co_await b.controller.content()), "ok");
  }());
  EXPECT_EQ(calls, 1);  // only a merged patch counts as new data
  auto errors = log_lines_with("could not deserialize operation from server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
  EXPECT_NE(errors[0].find("server: ParseError InvalidLength"), std::string::npos);
  EXPECT_NE(errors[0].find("handle_server_change{change=BufferEvent"), std::string::npos);
}

// An operation without visible effect still advances the version, so the editor must receive and
// acknowledge an empty change for it. "abc" takes operations 0 to 2, X2 takes 3 and 4 and yields
// version 4, and the one-character deletion is operation 5.
TEST_F(Fixture, OperationsThatChangeNothingStillMoveTheEditorOn) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    b.deliver("I0:abc");
    b.deliver("X2");        // a deletion a concurrent deletion already made
    b.deliver("D0:1:a");    // a deletion that carries its text
    co_await settle();
    std::vector<BufferUpdate> got;
    for (;;) {
      auto u = co_await b.controller.try_recv();
      CO_ASSERT_TRUE(u.ok());
      if (!u.value()) break;
      got.push_back(*u.value());
      // Without this ack the next try_recv() would return the same update and the loop would not
      // reach its empty answer.
      b.controller.ack(u.value()->version);
    }
    CO_ASSERT_TRUE(got.size() == 3u);
    EXPECT_EQ(got[1].change, (TextChange{0, 0, ""}));
    EXPECT_EQ(got[1].version, (Version{4}));
    EXPECT_EQ(got[2].change, (TextChange{0, 1, ""}));
    EXPECT_EQ(got[2].version, (Version{5}));
  }());
}

// Versions are signed in the interface but unsigned 64-bit in the log, so -1 is printed as
// 18446744073709551615. The text "ab" has only operations 0 and 1, so 7 names nothing either. Both
// acks leave the local version empty, and the update is still offered afterwards.
TEST_F(Fixture, AckOfAVersionTheLogCannotNameIsIgnored) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    b.deliver("I0:ab");
    co_await b.controller.poll();
    b.controller.ack({-1});
    b.controller.ack({7});
    co_await settle();
    EXPECT_EQ(b.controller.inner()->local_version.get(), Frontier{});
    auto got = co_await b.controller.try_recv();
    CO_ASSERT_TRUE(got.ok() && got.value());
    EXPECT_EQ(got.value()->change, (TextChange{0, 0, "ab"}));
  }());
  auto warnings = log_lines_with("ignoring acknowledged version");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("[18446744073709551615]"), std::string::npos);
  EXPECT_NE(warnings[1].find("[7]"), std::string::npos);
}

// Registering a callback replaces the earlier one, so "first" must not appear. The patch that
// wakes the pending poll() also runs the callback, and the one merged after clear_callback() adds
// nothing to the list.
TEST_F(Fixture, CallbackRunsOnMergedDataAndOnlyTheLastRegisteredOne) {
  Buffer b = start();
  std::vector<std::string> seen;
  b.controller.callback(BufferCallback([&](BufferController) { seen.push_back("first"); }));
  b.controller.callback(BufferCallback([&](BufferController c) {
    seen.push_back("second " + c.path());
  }));
  run([&]() -> asio::awaitable<void> {
    auto polled = runtime::spawn(b.controller.poll());
    co_await settle();
    b.deliver("I0:x");
    EXPECT_TRUE((co_await polled.wait()).ok());
    b.controller.clear_callback();
    b.deliver("I1:y");
    // Gives a callback that was wrongly kept the chance to run before the list is compared.
    co_await settle();
  }());
  EXPECT_EQ(seen, std::vector<std::string>{"second notes.txt"});
}

// Each way the worker ends, with the worker's log lines from its start.
TEST_F(Fixture, StopConditionsAndTheirLogLines) {
  // The stop function ends the worker in one particular way. The messages are prefixes of the
  // expected log lines, in order, and their number must match exactly, so an extra line fails the
  // case too.
  struct Case {
    const char* name;
    std::function<void(Buffer&)> stop;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases = {
      {"server stream ends", [](Buffer& b) { b.server = {}; },
       {"buffer worker started", "disconnected from buffer notes.txt", "buffer worker stopped"}},
      {"server stream fails",
       [](Buffer& b) { b.fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")); },
       {"buffer worker started",
        "error receiving from server for buffer notes.txt: Status { code: Unavailable, message: \"gone\", "
        "details: [], metadata: {} }",
        "buffer worker stopped"}},
      {"server reply does not decode", [](Buffer& b) { b.server.send(std::string("\x0a\xff")); },
       {"buffer worker started",
        "error receiving from server for buffer notes.txt: Status { code: Internal, message: "
        "\"failed to decode BufferEvent.op",
        "buffer worker stopped"}},
      // The server ends the call once the worker has half-closed its request stream.
      {"controller dropped while waiting",
       [](Buffer& b) {
         // Assigning an empty controller drops the one the test holds, which closes the channels
         // to the worker. Since the worker is idle at this point it reports the closed ack
         // channel; a busy worker logs a clean exit instead, as a later test shows.
         b.controller = BufferController({});
         b.server = {};
       },
       {"buffer worker started", "ack channel closed", "buffer worker stopped"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(settle());
    captured_log().clear();
    Buffer b = start();
    auto inner = std::weak_ptr(b.controller.inner());
    run([&]() -> asio::awaitable<void> {
      // The worker has to be started and waiting before the stop, otherwise the order of the log
      // lines would depend on which event it saw first.
      co_await settle();
      c.stop(b);
      co_await settle();
    }());
    // Each line starts with the expected text (a decoder's own explanation may follow).
    std::vector<std::string> got = worker_messages();
    // Must stop the test on a mismatch, because the loop below uses the indexes of got to read
    // c.messages.
    ASSERT_EQ(got.size(), c.messages.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.messages[i], 0), 0u) << got[i];
  }
}

// An editor change is applied to the replica before its patch is queued, so two operations exist
// while only "a" has found room. The server's patch must wait until "b" is queued as well; reading
// one patch frees the slot, and then the third operation appears.
TEST_F(Fixture, ServerPatchWaitsWhileAnEditorChangeWaitsForRoom) {
  Buffer b = start(/*capacity=*/1);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "a"}).ok());
    EXPECT_TRUE(b.controller.send({1, 1, "b"}).ok());  // the queue is full: this one waits
    co_await settle();
    b.deliver("I2:x");
    co_await settle();
    EXPECT_EQ(replica->ops().size(), 2u);  // nothing merged while the send waits
    EXPECT_EQ(data_of(*co_await b.sent.recv()), "I0:a\n");
    co_await settle();
    EXPECT_EQ(replica->ops().size(), 3u);
    EXPECT_EQ(data_of(*co_await b.sent.recv()), "I1:b\n");
  }());
}

// The sends do not suspend the coroutine, so all twenty changes are waiting when the worker first
// gets to run, and it joins them into one patch. Operations 0 to 19 give Frontier{19}. The two
// later changes are separated by content(), so each is handled alone and gets its own patch.
TEST_F(Fixture, ABacklogOfChangesGoesOutAsOnePatchInOrder) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    // All queued before the worker first runs: it is behind the editor.
    std::string expected;
    for (std::uint32_t i = 0; i < 20; ++i) {
      EXPECT_TRUE(b.controller.send({i, i, std::string(1, static_cast<char>('a' + i))}).ok());
      expected += "I" + std::to_string(i) + ":" + std::string(1, static_cast<char>('a' + i)) + "\n";
    }
    EXPECT_EQ(must(co_await b.controller.content()), "abcdefghijklmnopqrst");
    EXPECT_EQ(drain(b), std::vector<std::string>{expected});
    EXPECT_EQ(b.controller.inner()->latest_version.get(), Frontier{19});
    // Typing the stream keeps up with goes out one patch per change again.
    EXPECT_TRUE(b.controller.send({20, 20, "u"}).ok());
    co_await b.controller.content();
    EXPECT_TRUE(b.controller.send({21, 21, "v"}).ok());
    EXPECT_EQ(must(co_await b.controller.content()), "abcdefghijklmnopqrstuv");
    EXPECT_EQ(drain(b), (std::vector<std::string>{"I20:u\n", "I21:v\n"}));
  }());
}

// Applies one of the fake's patches to `text`; false when a line is not a whole operation.
bool apply_patch(std::string& text, const std::string& patch) {
  std::size_t at = 0;
  while (at < patch.size()) {
    const std::size_t eol = patch.find('\n', at);
    // No newline means that the patch was cut in the middle of an operation.
    if (eol == std::string::npos) return false;
    const std::string line = patch.substr(at, eol - at);
    at = eol + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.size() < 2) return false;
    const std::size_t pos = std::stoul(line.substr(1, colon - 1));
    const std::size_t byte = sorvane::utf8::byte_offset(text, pos);
    if (line[0] == 'I') {
      // Inserts the part of the line after the colon, up to its end; the text may contain further
      // colons.
      text.insert(byte, line, colon + 1);
    } else if (line[0] == 'D') {
      const std::size_t end = sorvane::utf8::byte_offset(text, std::stoul(line.substr(colon + 1)));
      text.erase(byte, end - byte);
    } else {
      return false;
    }
  }
  return true;
}

// The bytes of inserted text a patch of the fake carries.
std::size_t inserted_bytes(const std::string& patch) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < patch.size();) {
    const std::size_t eol = patch.find('\n', at);
    if (patch[at] == 'I') n += eol - patch.find(':', at) - 1;
    at = eol + 1;
  }
  return n;
}

// The test plays a peer: it applies each sent patch to its own copy and compares that with the
// editor's text, so a lost, repeated, reordered or split operation shows up as a difference. It
// covers both ways out, the normal path and the wind-down after the controller is dropped.
TEST_F(Fixture, LargeTextGoesOutAsPatchesOfWholeOperationsUnderTheMessageLimit) {
  constexpr std::size_t kBound = buffer::kPatchTextBound;
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // Odd byte offsets for every "é": a cut at the bound would land inside one.
  const std::string accents = "a" + repeat("é", kBound + 7);
  // About three and a half bounds of text, so at least four pieces. The accents above take two
  // bytes each, a little over two bounds, so at least three.
  const std::string plain = repeat("0123456789abcdef", (3 * kBound + kBound / 2) / 16);
  std::vector<TextChange> burst;
  // Each insertion starts where the previous one ended, so the 300 runs line up in front of the
  // original ten characters, 6,000,000 bytes in all.
  for (std::uint32_t i = 0; i < 300; ++i) burst.push_back({i * 20000, i * 20000, std::string(20000, 'a' + i % 26)});
  // The later changes hit text queued just before them: "~" replaces three characters inside the
  // large plain text, the accents replace "<", and ">" lands within the accents. Joining the
  // changes out of order would give another text.
  std::vector<TextChange> mixed{{0, 0, "<"}, {1, 1, plain}, {2, 5, "~"}, {0, 1, accents}, {3, 3, ">"}};
  struct Case {
    const char* name;
    std::vector<TextChange> changes;
    bool drop_controller;  // the wind-down sends them
    std::size_t at_least;  // patches
  } cases[] = {
      {"a paste cut between characters", {{3, 3, accents}}, false, 3},
      {"a replace: the deletion goes with the first piece", {{2, 8, plain}}, false, 4},
      {"a burst of 300 changes of 20 KB", burst, false, 6},
      {"small and large changes mixed", mixed, false, 6},
      {"a paste left for the wind-down", {{3, 3, accents}}, true, 3},
      {"a burst left for the wind-down", burst, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(settle());
    Buffer b = start();
    std::string expected = "0123456789";
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(b.controller.send({0, 0, expected}).ok());
      co_await b.controller.content();
      drain(b);
      // All queued before the worker runs again: it is behind the editor.
      for (const TextChange& change : c.changes) {
        EXPECT_TRUE(b.controller.send(change).ok());
        // Both offsets are computed before the replacement, on the text this change refers to. The
        // ranges here lie within the text, so no clipping has to be imitated.
        const std::size_t from = sorvane::utf8::byte_offset(expected, change.start_idx);
        const std::size_t to = sorvane::utf8::byte_offset(expected, change.end_idx);
        expected.replace(from, to - from, change.content);
      }
      if (c.drop_controller) b.controller = BufferController({});
      std::string mirror = "0123456789";
      std::size_t patches = 0;
      // With the controller gone the request stream gets closed, so a waiting recv() ends the loop
      // with an empty result. With a live controller the stream stays open and such a recv() would
      // hang after the last patch; the loop therefore polls until the mirror matches, and gives up
      // after a million empty rounds.
      for (int idle = 0;;) {
        std::optional<proto::Operation> op;
        if (c.drop_controller) {
          op = co_await b.sent.recv();
        } else if (auto got = b.sent.try_recv(); got.value) {
          op = std::move(got.value);
        } else if (mirror != expected && ++idle < 1000000) {
          co_await settle();
          continue;
        }
        if (!op) break;
        ++patches;
        // The message limit applies to the encoded operation, which holds deletions, positions and
        // framing besides the inserted text, so both sizes are checked.
        EXPECT_LE(op->ByteSizeLong(), network::kMaxMessageBytes);
        EXPECT_LE(inserted_bytes(op->data()), kBound);
        CO_ASSERT_TRUE(apply_patch(mirror, op->data()));
      }
      EXPECT_GE(patches, c.at_least);
      // Compared with EXPECT_TRUE, as EXPECT_EQ would print both texts on a failure, and they run
      // to megabytes.
      EXPECT_TRUE(mirror == expected) << "peers would not see the editor's text";
      EXPECT_TRUE(replica->text() == expected);
      if (!c.drop_controller) {
        EXPECT_TRUE(must(co_await b.controller.content()) == expected);
      }
      // Ends the call so that this worker can stop before the next case starts its own.
      b.server = {};
      co_await settle();
    }());
  }
  // The log is not emptied between cases here, so this one check covers all of them: a character
  // cut in two would have left an invalid piece.
  EXPECT_TRUE(log_lines_with("not valid UTF-8").empty());
}

// The text has to be checked as a whole before it is cut, because its first piece would pass on
// its own. The deletion does not depend on it: "abcdef" loses "bc" and the single patch is D1:3.
TEST_F(Fixture, LargeTextThatIsNotUtf8IsDroppedWholeAndItsDeletionStillGoes) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "abcdef"}).ok());
    co_await b.controller.content();
    drain(b);
    // Valid but for its last byte: no piece of it may go out.
    std::string text(buffer::kPatchTextBound + 5, 'x');
    text.back() = '\xff';
    EXPECT_TRUE(b.controller.send({1, 3, text}).ok());
    EXPECT_EQ(must(co_await b.controller.content()), "adef");
    EXPECT_EQ(drain(b), std::vector<std::string>{"D1:3\n"});
  }());
  EXPECT_EQ(log_lines_with("dropping inserted text that is not valid UTF-8").size(), 1u);
}

// The second change has been accepted but waits for room when the controller goes. It must still
// be sent, and only then does the request stream end.
TEST_F(Fixture, ControllerDroppedWhileTheWorkerIsBusyIsACleanExit) {
  Buffer b = start(/*capacity=*/1);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "a"}).ok());
    EXPECT_TRUE(b.controller.send({1, 1, "b"}).ok());  // waits for room in the outgoing queue
    co_await settle();
    b.controller = BufferController({});
    EXPECT_EQ(data_of(*co_await b.sent.recv()), "I0:a\n");
    EXPECT_EQ(data_of(*co_await b.sent.recv()), "I1:b\n");
    EXPECT_FALSE(co_await b.sent.recv());  // half-closed
    b.server = {};
    co_await settle();
  }());
  std::vector<std::string> expected = {"buffer worker started", "buffer worker clean exit",
                                       "buffer worker stopped"};
  EXPECT_EQ(worker_messages(), expected);
}

// An editor that types and lets go of the buffer at once: every change send() accepted
// goes out, acknowledgements queued before a change first, then the request stream is
// half-closed; the worker stops once the server ends the call.
TEST_F(Fixture, ChangesQueuedWhenTheControllerGoesAreSentBeforeTheStreamHalfCloses) {
  Buffer b = start(/*capacity=*/2);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "a"}).ok());
    EXPECT_EQ(data_of(*co_await b.sent.recv()), "I0:a\n");
    b.deliver("I1:b");
    co_await b.controller.poll();
    // None of these is served before the controller goes.
    std::optional<BufferUpdate> update = must(co_await b.controller.try_recv());
    CO_ASSERT_TRUE(update.has_value());
    b.controller.ack(update->version);
    // Each letter is inserted at position 2, in front of the one before it, so "ab" followed by c,
    // d, e and f ends as "abfedc". With room for two patches, some of these have to wait.
    for (const char* text : {"c", "d", "e", "f"}) EXPECT_TRUE(b.controller.send({2, 2, text}).ok());
    b.controller = BufferController({});
    // In order; changes queued behind a waiting patch may share one.
    std::string sent;
    // Concatenated because the number of patches may vary while the operations and their order may
    // not. The loop ends when the worker half-closes the stream.
    for (auto op = co_await b.sent.recv(); op; op = co_await b.sent.recv()) sent += data_of(*op);
    EXPECT_EQ(sent, "I2:c\nI2:d\nI2:e\nI2:f\n");
    EXPECT_EQ(replica->text(), "abfedc");
    co_await settle();
    EXPECT_FALSE(b.server.is_closed());  // the call still runs until the server ends it
    b.server = {};
    co_await settle();
  }());
  std::vector<std::string> messages = worker_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "buffer worker stopped");
  EXPECT_TRUE(log_lines_with("ignoring acknowledged version").empty());
  // Nobody reads the versions once the controller is gone: no failure to tell them.
  EXPECT_TRUE(log_lines_with("failed to update").empty());
}

// A server that never ends the call is given a few seconds, then the call is cancelled.
TEST_F(Fixture, ServerThatDoesNotEndTheCallIsCancelledAfterAFewSeconds) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 0, "a"}).ok());
    b.controller = BufferController({});
    EXPECT_EQ(data_of(*co_await b.sent.recv()), "I0:a\n");
    EXPECT_FALSE(co_await b.sent.recv());
    asio::steady_timer step(runtime::runtime().timer_context());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The grace period runs on the real clock, so the test looks every 20 ms and goes on as soon
    // as the stream is dropped. The 60 seconds only keep a worker that never cancels from hanging
    // the test.
    while (!b.server.is_closed() && std::chrono::steady_clock::now() < deadline) {
      step.expires_after(std::chrono::milliseconds(20));
      if (std::error_code ec = co_await runtime::wait_timer(step)) throw asio::system_error(ec);
    }
    EXPECT_TRUE(b.server.is_closed());  // the worker dropped the stream
  }());
  EXPECT_EQ(log_lines_with("server did not end buffer notes.txt in time: cancelling").size(), 1u);
  std::vector<std::string> messages = worker_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "buffer worker stopped");
}

// The request was already taken when the worker failed, so the caller gets Unfinished rather than
// waiting forever.
TEST_F(Fixture, ReplicaFailureStopsTheWorkerButNotTheEditor) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    b.deliver("I0:a");
    co_await b.controller.poll();
    // Set only after poll() has seen the merged patch. With equal versions try_recv() would answer
    // without the worker and the failure would not be reached.
    replica->fail_pending = true;
    auto got = co_await b.controller.try_recv();
    CO_ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ControllerError::Unfinished);
    co_await settle();
  }());
  std::vector<std::string> expected = {"buffer worker started", "updating local version: [0]",
                                       "buffer replica failed: assertion failed: broken replica",
                                       "buffer worker stopped"};
  EXPECT_EQ(worker_messages(), expected);
}

// Unfinished means that the worker accepted the request and ended before answering; Stopped means
// that there was no worker left to take it.
TEST_F(Fixture, RequestsToAStoppedWorker) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    auto waiting = runtime::spawn(b.controller.poll());
    co_await settle();
    b.server = {};  // the worker ends with a poll pending
    auto polled = co_await waiting.wait();
    CO_ASSERT_FALSE(polled.ok());
    EXPECT_EQ(polled.error(), ControllerError::Unfinished);
    co_await settle();

    EXPECT_EQ(b.controller.send({0, 0, "x"}).error(), ControllerError::Stopped);
    EXPECT_EQ((co_await b.controller.content()).error(), ControllerError::Stopped);
    EXPECT_EQ((co_await b.controller.recv()).error(), ControllerError::Stopped);
    // Equal versions still answer without the worker.
    EXPECT_EQ(must(co_await b.controller.try_recv()), std::optional<BufferUpdate>());
    // Neither call reports an error to its caller, so the log lines checked below are the only
    // sign that nobody received them.
    b.controller.ack({0});
    b.controller.clear_callback();
  }());
  EXPECT_EQ(log_lines_with("no worker to receive sent ack: SendError { .. }").size(), 1u);
  EXPECT_EQ(log_lines_with("no active buffer worker to clear callback").size(), 1u);
}

// Spans are joined from the outside in, the worker's own first and then the handler's with its
// arguments. The text is empty at first, so the end 3 is clipped. "ab" takes operations 0 and 1,
// which makes the server's "x" version [2].
TEST_F(Fixture, LinesCarryTheWorkSpanAndTheHandlerSpans) {
  Buffer b = start();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b.controller.send({0, 3, "ab"}).ok());
    co_await settle();
    b.deliver("I2:x");
    co_await settle();
    co_await b.controller.try_recv();
  }());
  const std::string work = "work{ws=\"team\" path=\"notes.txt\"}:";
  auto has = [](const std::string& needle) { return !log_lines_with(needle).empty(); };
  EXPECT_TRUE(has(work + " velmar::buffer::worker: buffer worker started"));
  EXPECT_TRUE(has(work + "handle_editor_change{change=TextChange { start_idx: 0, end_idx: 3, "
                         "content: \"ab\" }}: velmar::buffer::worker: clipping"));
  EXPECT_TRUE(has(work + "handle_server_change{change=BufferEvent { op: Operation { data: [73, "
                         "50, 58, 120] }, user: Identity { hi: 0, lo: 0 } }}: velmar::buffer::worker: "
                         "updating local version: [2]"));
  EXPECT_TRUE(has(work + "handle_delta_request: velmar::buffer::worker: sending update "
                         "BufferUpdate { hash: None, version: [2], change: TextChange { start_idx: 2, "
                         "end_idx: 2, content: \"x\" } }"));
}

TEST_F(Fixture, DebugTextShowsTheRecord) {
  Buffer b = start();
  std::string text = debug_text(b.controller);
  // Only the beginning and the end are compared, leaving out how the versions in between are
  // printed. For the callback just the prefix can match, since an address follows it.
  EXPECT_EQ(text.rfind("BufferController(BufferControllerInner { path: \"notes.txt\", latest_version: ", 0), 0u)
      << text;
  EXPECT_NE(text.find(", workspace_id: \"team\" })"), std::string::npos) << text;
  EXPECT_EQ(BufferCallback([](BufferController) {}).debug().rfind("ControllerCallback { 0x", 0), 0u);
}

}  // namespace
}  // namespace velmar::testing
