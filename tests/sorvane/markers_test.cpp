/*
 * Checks the records that tie Times to what happened at them: a Marker covers a stretch of Times
 * and holds either the leaf for inserted items or the span of items a delete removed. Markers next
 * to each other in Time can be joined, and truncate cuts one in two. MarkerMap lays markers end to
 * end over its range of Times, splitting and rejoining entries as parts are replaced. Order in
 * Time and order of items are opposite in a backward delete, and much of the testing is about
 * that.
 */
#include "list/merge/markers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

// These pointers are only compared, never followed. Multiples of 64 keep them distinct and
// aligned.
ItemLeaf* fake_leaf(uintptr_t n) { return reinterpret_cast<ItemLeaf*>(n * 64); }

Marker del(uint64_t s, uint64_t e, bool fwd) { return Marker::deleted_items(DirectedSpan{s, e, fwd}); }

TEST(Marker, DeletedItemsJoinLikeDeleteRuns) {
  struct Case {
    Marker a, b;
    bool joins;
    DirectedSpan joined;
  } cases[] = {
      {del(5, 8, true), del(8, 10, true), true, {5, 10, true}},     // forward continues
      {del(5, 8, false), del(3, 5, false), true, {3, 8, false}},    // backspace continues
      {del(5, 6, true), del(4, 5, false), true, {4, 6, false}},     // single then backward
      {del(5, 6, true), del(6, 7, true), true, {5, 7, true}},       // two singles forward
      {del(5, 8, true), del(3, 5, false), false, {}},               // direction changes
      {del(5, 8, false), del(8, 9, true), false, {}},
      {del(5, 8, true), del(9, 10, true), false, {}},               // gap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.can_append(c.b), c.joins) << c.a.deleted().start << ".." << c.a.deleted().end;
    if (!c.joins) continue;
    Marker m = c.a;
    m.append(c.b);
    EXPECT_EQ(m.deleted(), c.joined);
    EXPECT_EQ(m.len, c.a.len + c.b.len);
    // Prepending the earlier marker to the later one must give the same span as appending did,
    // direction included.
    Marker p = c.b;
    p.prepend(c.a);
    EXPECT_EQ(p.deleted(), c.joined);
  }
  // Inserts join when they share a leaf, whatever their lengths.
  EXPECT_TRUE(Marker::insert_leaf(3, fake_leaf(1)).can_append(Marker::insert_leaf(2, fake_leaf(1))));
  EXPECT_FALSE(Marker::insert_leaf(3, fake_leaf(1)).can_append(Marker::insert_leaf(2, fake_leaf(2))));
  EXPECT_FALSE(Marker::insert_leaf(1, fake_leaf(1)).can_append(del(0, 1, true)));
}

TEST(Marker, JoiningDifferentKindsIsInternalError) {
  Marker a = Marker::insert_leaf(1, fake_leaf(1));
  EXPECT_THROW(a.append(del(0, 1, true)), InternalError);
  EXPECT_THROW(a.prepend(del(0, 1, true)), InternalError);
}

TEST(Marker, TruncateCutsItemsLikeDeleteRuns) {
  Marker f = del(10, 15, true);
  // The marker keeps the first two Times and the call returns the remaining three.
  Marker rest = f.truncate(2);
  EXPECT_EQ(f.deleted(), (DirectedSpan{10, 12, true}));
  EXPECT_EQ(rest.deleted(), (DirectedSpan{12, 15, true}));
  EXPECT_EQ(rest.len, 3u);
  Marker b = del(10, 15, false);
  // A backward run over 10..15 removes 14 and 13 first, so its first two Times keep the upper end,
  // 13..15, and the rest is 10..13.
  rest = b.truncate(2);
  EXPECT_EQ(b.deleted(), (DirectedSpan{13, 15, false}));
  EXPECT_EQ(rest.deleted(), (DirectedSpan{10, 13, false}));
  // Time offset i of a backward run removed item end - 1 - i.
  EXPECT_EQ(b.deleted_item_at(0), 14u);
  EXPECT_EQ(rest.deleted_item_at(0), 12u);
}

TEST(MarkerMap, ReplaceSplitsAndJoinsEntries) {
  MarkerMap m(100, Marker::insert_leaf(100, nullptr));
  m.replace(10, Marker::insert_leaf(5, fake_leaf(1)));
  m.replace(15, Marker::insert_leaf(5, fake_leaf(1)));  // joins the entry before
  // The entries are now 0..10, 10..20 and 20..100.
  EXPECT_EQ(m.entry_count(), 3u);
  MarkerMap::Entry e = m.find(17);
  EXPECT_EQ(e.start, 10u);
  EXPECT_EQ(e.offset, 7u);
  EXPECT_EQ(e.marker.len, 10u);
  EXPECT_EQ(e.marker.leaf(), fake_leaf(1));

  // A delete inside the insert entry cuts it in three.
  m.replace(12, del(40, 43, false));
  // Now 0..10, 10..12, 12..15 for the delete, 15..20 and 20..100.
  EXPECT_EQ(m.entry_count(), 5u);
  EXPECT_EQ(m.find(11).marker.len, 2u);
  EXPECT_EQ(m.find(14).marker.deleted(), (DirectedSpan{40, 43, false}));
  EXPECT_EQ(m.find(15).start, 15u);
  EXPECT_EQ(m.find(15).marker.leaf(), fake_leaf(1));

  // Overwriting all of it with one leaf leaves one entry again, joined on both sides.
  m.replace(12, Marker::insert_leaf(3, fake_leaf(1)));
  EXPECT_EQ(m.entry_count(), 3u);
  EXPECT_EQ(m.find(99).start, 20u);

  // Every Time stays covered exactly once.
  uint64_t next = 0;
  m.for_each([&](Time k, const Marker& mk) {
    EXPECT_EQ(k, next);
    next += mk.len;
  });
  EXPECT_EQ(next, 100u);
  // Time 100 is one past the last one covered.
  EXPECT_THROW(m.find(100), InternalError);
}

}  // namespace
}  // namespace sorvane
