/*
 * Checks RleVec, a list of run-length entries kept in ascending key order, with SeqRun and
 * AssignmentRun as its entry types. The cases build a list by pushing runs in key order, then look
 * keys up, ask about gaps, insert out of order, or walk a clipped range. Spans are half-open, so
 * the end of a run is the first key after it.
 */
#include "rle/rle_vec.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "remotespan.hpp"

namespace sorvane {
namespace {

// The key range is not passed in full: it starts at seq and is as long as the Time span, so
// seq_run(2, 0, 3) holds keys 2, 3 and 4.
SeqRun seq_run(uint64_t seq, Time t0, Time t1) { return SeqRun{Span{t0, t1}, seq}; }

TEST(RleVec, PushJoinsContinuingRunsOnly) {
  RleVec<SeqRun> v;
  EXPECT_FALSE(v.push(seq_run(0, 0, 3)));
  EXPECT_TRUE(v.push(seq_run(3, 3, 5)));    // seq and Time both continue
  EXPECT_FALSE(v.push(seq_run(5, 9, 10)));  // seq continues, Time jumps
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], seq_run(0, 0, 5));
  EXPECT_EQ(v.end_key(), 6u);
}

TEST(RleVec, FindAndFindIndexAroundGaps) {
  RleVec<SeqRun> v;
  v.push(seq_run(2, 0, 3));   // seqs 2..5
  v.push(seq_run(8, 10, 12));  // seqs 8..10
  struct Case {
    uint64_t key;
    bool found;
    size_t index;
  } cases[] = {{0, false, 0}, {2, true, 0}, {4, true, 0}, {5, false, 1},
               {8, true, 1},  {9, true, 1}, {10, false, 2}, {~0ull, false, 2}};
  for (const Case& c : cases) {
    // On a miss the index is the slot where a run with that key would go: 5 falls between the runs
    // and gives 1, 10 is past the last and gives 2.
    auto i = v.find_index(c.key);
    EXPECT_EQ(i.found, c.found) << c.key;
    EXPECT_EQ(i.index, c.index) << c.key;
    EXPECT_EQ(v.find(c.key).has_value(), c.found) << c.key;
  }
  EXPECT_EQ(v.find(9)->offset, 1u);
  EXPECT_THROW(v.find_known(6), InternalError);
}

TEST(RleVec, FindSparseReportsGaps) {
  RleVec<SeqRun> v;
  v.push(seq_run(2, 0, 3));
  v.push(seq_run(8, 10, 12));

  auto before = v.find_sparse(1);
  EXPECT_FALSE(before.found());
  EXPECT_EQ(before.gap, (Span{0, 2}));
  EXPECT_EQ(before.offset, 1u);

  auto between = v.find_sparse(6);
  EXPECT_EQ(between.gap, (Span{5, 8}));
  EXPECT_EQ(between.offset, 1u);

  // The gap after the last run has no upper neighbour, so it reaches the largest key. The offset
  // counts from the start of the gap: 100 - 10 = 90.
  auto after = v.find_sparse(100);
  EXPECT_EQ(after.gap, (Span{10, ~0ull}));
  EXPECT_EQ(after.offset, 90u);

  auto hit = v.find_sparse(3);
  ASSERT_TRUE(hit.found());
  EXPECT_EQ(hit.offset, 1u);
  EXPECT_EQ(hit.index, 0u);
}

TEST(RleVec, InsertFillsGapsJoiningNeighbours) {
  RleVec<SeqRun> v;
  v.push(seq_run(0, 0, 2));
  v.push(seq_run(10, 20, 25));

  v.insert(seq_run(2, 2, 4));  // continues the previous run in seq and Time
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], seq_run(0, 0, 4));

  v.insert(seq_run(7, 17, 20));  // continued by the next run
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], seq_run(7, 17, 25));

  v.insert(seq_run(5, 30, 31));  // joins neither
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], seq_run(5, 30, 31));

  EXPECT_THROW(v.insert(seq_run(3, 40, 41)), InternalError);  // key already held
  EXPECT_THROW(v.insert(seq_run(6, 40, 42)), InternalError);  // overlaps the next run
  EXPECT_EQ(v.size(), 3u);
}

TEST(RleVec, IterRangeClipsFirstAndLast) {
  RleVec<AssignmentRun> v;
  v.push(AssignmentRun{0, RemoteSpan{Span{0, 5}, 0}});
  v.push(AssignmentRun{5, RemoteSpan{Span{0, 3}, 1}});
  v.push(AssignmentRun{8, RemoteSpan{Span{5, 9}, 0}});

  std::vector<AssignmentRun> got;
  // The first run loses its first 3 keys, so its span 0..5 becomes 3..5. The last run covers keys
  // 8..12 and stops at 10, so 5..9 becomes 5..7.
  auto it = v.iter_range(3, 10);
  while (auto r = it.next()) got.push_back(*r);
  std::vector<AssignmentRun> want = {
      {3, RemoteSpan{Span{3, 5}, 0}},
      {5, RemoteSpan{Span{0, 3}, 1}},
      {8, RemoteSpan{Span{5, 7}, 0}},
  };
  EXPECT_EQ(got, want);

  auto inner = v.iter_range(6, 7);
  EXPECT_EQ(inner.next(), (AssignmentRun{6, RemoteSpan{Span{1, 2}, 1}}));
  EXPECT_FALSE(inner.next().has_value());

  auto none = v.iter_range(4, 4);
  EXPECT_FALSE(none.next().has_value());
  // Key 12 is the end of the last run (8 + 4) and so is not held; a range must start on a held key
  // or the call throws.
  EXPECT_THROW(v.iter_range(12, 13), InternalError);
}

}  // namespace
}  // namespace sorvane
