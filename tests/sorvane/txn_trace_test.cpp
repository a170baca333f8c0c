#include "list/merge/txn_trace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

SpanList spans(std::initializer_list<Span> s) { return SpanList(s); }

// A 0..3 and B 3..5 from the root; A2 5..7 on [2]; C 7..9 on [2, 4].
History forked() {
  History h;
  h.insert({}, Span{0, 3});
  h.insert({}, Span{3, 5});
  h.insert({2}, Span{5, 7});
  h.insert({2, 4}, Span{7, 9});
  return h;
}

TEST(TxnWalker, MergeRunWaitsForBothParentsAndChainsAreFollowed) {
  History h = forked();
  TxnWalker w(h, spans({{0, 9}}), {});
  std::vector<TxnWalk> steps;
  while (auto s = w.next()) steps.push_back(*s);
  ASSERT_EQ(steps.size(), 4u);

  EXPECT_EQ(steps[0].consume, (Span{0, 3}));
  EXPECT_TRUE(steps[0].parents.is_root());
  EXPECT_TRUE(steps[0].retreat.empty() && steps[0].advance.empty());

  // A's other child comes before the walk returns to B.
  EXPECT_EQ(steps[1].consume, (Span{5, 7}));
  EXPECT_EQ(steps[1].parents, Frontier{2});

  EXPECT_EQ(steps[2].consume, (Span{3, 5}));
  EXPECT_EQ(steps[2].retreat, spans({{5, 7}, {0, 3}}));
  EXPECT_TRUE(steps[2].advance.empty());

  EXPECT_EQ(steps[3].consume, (Span{7, 9}));
  EXPECT_EQ(steps[3].parents, (Frontier{2, 4}));
  EXPECT_TRUE(steps[3].retreat.empty());
  EXPECT_EQ(steps[3].advance, spans({{0, 3}}));

  EXPECT_EQ(w.version(), Frontier{8});
  EXPECT_EQ(w.consumed(), 4u);
}

TEST(TxnWalker, WalksOnlyTheGivenSpansFromTheStartVersion) {
  History h = forked();
  // Everything above A, standing at [2]: B's chain (B, then C) is walked to its end first.
  TxnWalker w(h, spans({{3, 9}}), {2});
  std::vector<Span> order;
  std::vector<Frontier> parents;
  while (auto s = w.next()) {
    order.push_back(s->consume);
    parents.push_back(s->parents);
  }
  EXPECT_EQ(order, (std::vector<Span>{{3, 5}, {7, 9}, {5, 7}}));
  EXPECT_EQ(parents[0], Frontier{});
  EXPECT_EQ(parents[2], Frontier{2});

  // A piece that starts inside its history run has the Time before it as its parent.
  History lin;
  lin.insert({}, Span{0, 10});
  TxnWalker tail(lin, spans({{6, 10}}), {5});
  auto s = tail.next();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->consume, (Span{6, 10}));
  EXPECT_EQ(s->parents, Frontier{5});
  EXPECT_TRUE(s->retreat.empty() && s->advance.empty());
  EXPECT_FALSE(tail.next().has_value());

  TxnWalker none(lin, {}, {9});
  EXPECT_FALSE(none.next().has_value());
}

}  // namespace
}  // namespace sorvane
