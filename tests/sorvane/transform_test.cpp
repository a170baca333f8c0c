/*
 * Checks TransformIter, which goes through the operations that one version has and another lacks,
 * and gives each an outcome: a position to apply it at, or already deleted. Most cases build the
 * log through Branch edits; copies of a base branch edited separately give concurrent operations.
 * Each inserted or deleted character takes the next Time in the log, so the order of the ins and
 * del calls fixes the Times expected later.
 */
#include "list/merge/transform.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "list/list.hpp"

namespace sorvane {
namespace {

// Drains the iterator until it yields an empty value. An error is recorded as a test failure and
// ends the loop, returning the operations gathered so far.
std::vector<TransformedOp> all(TransformIter& it) {
  std::vector<TransformedOp> out;
  for (;;) {
    TransformStep s = it.next();
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok() || !s.value()) return out;
    out.push_back(*s.value());
  }
}

struct Fixture {
  OpLog log;
  AgentId id(std::string_view name) { return log.intern_agent(name).value(); }
  Branch branch_at(const Frontier& v) { return log.branch_at(v).value(); }
  // Appends to the shared log but moves only the branch passed in. Another copy of that branch
  // stays at its old version, so its next edit is concurrent with this one.
  void ins(Branch& b, std::string_view agent, uint64_t pos, std::string_view text) {
    ASSERT_TRUE(b.insert(log, id(agent), pos, text).ok());
  }
  void del(Branch& b, std::string_view agent, uint64_t start, uint64_t end) {
    ASSERT_TRUE(b.del(log, id(agent), start, end).ok());
  }
};

TEST(TransformIter, NothingToDoWhenToIsContainedInFrom) {
  Fixture f;
  Branch b;
  f.ins(b, "a", 0, "hello");
  // The log's only tip is Time 4, so these targets are the same version, an ancestor and the root.
  // In each case the iterator must stay at {4}.
  for (const Frontier& to : {Frontier{4}, Frontier{2}, Frontier{}}) {
    TransformIter it(f.log, {4}, to);
    EXPECT_TRUE(all(it).empty());
    EXPECT_EQ(it.current(), Frontier{4});
    EXPECT_FALSE(it.used_tracker());
  }
}

TEST(TransformIter, LinearHistoryComesUntransformedWithoutATracker) {
  Fixture f;
  Branch b;
  f.ins(b, "a", 0, "hello");   // 0..5
  f.del(b, "a", 1, 3);         // 5..7
  f.ins(b, "a", 0, "\xC3\xA9");  // 7
  TransformIter it(f.log, {}, f.log.version);
  auto ops = all(it);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].time, 0u);
  EXPECT_EQ(ops[0].outcome, TransformOutcome::apply(0));
  EXPECT_EQ(ops[1].time, 5u);
  EXPECT_EQ(ops[1].op.loc, (DirectedSpan{1, 3, true}));
  EXPECT_EQ(ops[1].outcome, TransformOutcome::apply(1));
  EXPECT_EQ(ops[2].outcome, TransformOutcome::apply(0));
  EXPECT_EQ(f.log.op_content(ops[2].op), std::optional<std::string_view>("\xC3\xA9"));
  EXPECT_FALSE(it.used_tracker());
  // The last insert is one character of two bytes and takes a single Time, 7, after five inserts
  // and two deleted characters.
  EXPECT_EQ(it.current(), Frontier{7});
}

TEST(TransformIter, ConcurrentInsertAtTheSamePlaceFollowsTheTieBreak) {
  for (bool local_smaller : {true, false}) {
    Fixture f;
    std::string local = local_smaller ? "amy" : "zed";
    std::string remote = local_smaller ? "zed" : "amy";
    Branch base;
    f.ins(base, local, 0, "ab");
    Branch mine = base, theirs = base;
    f.ins(mine, local, 1, "LL");
    f.ins(theirs, remote, 1, "R");
    TransformIter it(f.log, mine.version(), f.log.version);
    TransformStep first = it.next();
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(first.value()->time, 4u);
    // Both inserts aim between a and b, and the order of the agent names decides. With the smaller
    // name, the local LL comes first and R lands at 1 + 2 = 3; otherwise R stays at 1.
    EXPECT_EQ(first.value()->outcome, TransformOutcome::apply(local_smaller ? 3 : 1));
    EXPECT_TRUE(it.used_tracker());
  }
}

TEST(TransformIter, DeleteOfAnAlreadyDeletedCharacter) {
  Fixture f;
  Branch base;
  f.ins(base, "a", 0, "abc");
  Branch mine = base, theirs = base;
  f.del(mine, "a", 1, 2);
  f.del(theirs, "b", 1, 2);
  TransformIter it(f.log, mine.version(), f.log.version);
  auto ops = all(it);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].time, 4u);
  EXPECT_EQ(ops[0].outcome.kind, TransformOutcome::Kind::AlreadyDeleted);
  // The operation changes no text but is still yielded, and the version must take it in: both
  // deletes end up in the frontier.
  EXPECT_EQ(it.current(), (Frontier{3, 4}));
}

TEST(TransformIter, OneRunOfTwoAgentsIsYieldedPerAgent) {
  Fixture f;
  Branch base;
  f.ins(base, "a", 0, "abc");  // 0..3
  Branch mine = base, theirs = base;
  f.ins(mine, "x", 0, "Q");    // 3
  f.ins(theirs, "a", 3, "d");  // 4
  f.ins(theirs, "b", 4, "e");  // 5: joins Time 4's op run
  // Confirms the setup: the log must hold d and e as one run of two, or the split by agent would
  // not be tested.
  ASSERT_EQ(f.log.op_runs.back().time, 4u);
  ASSERT_EQ(f.log.op_runs.back().op.len(), 2u);

  TransformIter it(f.log, mine.version(), f.log.version);
  auto ops = all(it);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].time, 4u);
  EXPECT_EQ(ops[0].op.len(), 1u);
  // The local Q at the front shifts both inserts by one: 3 becomes 4 and 4 becomes 5.
  EXPECT_EQ(ops[0].outcome, TransformOutcome::apply(4));
  EXPECT_EQ(ops[1].time, 5u);
  EXPECT_EQ(ops[1].outcome, TransformOutcome::apply(5));
  EXPECT_EQ(f.log.op_content(ops[1].op), std::optional<std::string_view>("e"));
}

TEST(TransformIter, DeleteAcrossItemRunsComesInPieces) {
  Fixture f;
  Branch base;
  f.ins(base, "a", 0, "abcdef");  // 0..6
  Branch mine = base, theirs = base;
  f.ins(mine, "x", 3, "X");   // 6: abcXdef
  f.del(theirs, "r", 1, 5);   // 7..11: b, c, d, e
  TransformIter it(f.log, mine.version(), f.log.version, mine.len());
  auto ops = all(it);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].time, 7u);
  EXPECT_EQ(ops[0].op.len(), 2u);
  EXPECT_EQ(ops[0].outcome, TransformOutcome::apply(1));
  EXPECT_EQ(ops[1].time, 9u);
  EXPECT_EQ(ops[1].op.len(), 2u);
  // Positions assume the earlier pieces were applied. Removing b and c from abcXdef leaves aXdef,
  // where d and e start at 2.
  EXPECT_EQ(ops[1].outcome, TransformOutcome::apply(2));

  ASSERT_FALSE(mine.merge(f.log, f.log.version).has_value());
  EXPECT_EQ(mine.text(), "aXf");
}

TEST(TransformIter, OperationOutsideTheDocumentEndsTheIteratorWithAnError) {
  Fixture f;
  Branch b;
  f.ins(b, "a", 0, "abcd");  // 0..4
  AgentId m = f.id("mallory");
  // These calls write to the log directly instead of through a Branch, so a position beyond the
  // text can get in. The operations, agent seqs, history and version are updated separately here
  // and must all cover Times 4..6.
  f.log.push_op(4, DirectedSpan{2, 3, true}, OpKind::Insert, "x");  // fine
  f.log.push_op(5, DirectedSpan{9, 10, true}, OpKind::Insert, "y");  // beyond the text
  f.log.assign_next_seqs(m, 4, 6);
  f.log.history.insert({3}, Span{4, 6});
  f.log.version.advance_by_span({3}, Span{4, 6});

  TransformIter it(f.log, {3}, f.log.version, 4);
  TransformStep first = it.next();
  ASSERT_TRUE(first.ok() && first.value());
  TransformStep second = it.next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().time, 5u);
  EXPECT_EQ(second.error().pos, 9u);
  EXPECT_EQ(second.error().len, 1u);
  // The length includes the operation already yielded: 4 at the start plus the inserted x.
  EXPECT_EQ(second.error().doc_len, 5u);
  // The error is reported once; after it the iterator behaves as finished and gives an ok step
  // with no value.
  TransformStep after = it.next();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value().has_value());
}

}  // namespace
}  // namespace sorvane
