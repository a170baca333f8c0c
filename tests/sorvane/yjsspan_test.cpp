/*
 * Checks the item state and the run type used when merging. A state of 0 is not inserted, 1 is
 * inserted, and each delete adds one, so 3 means deleted twice. The split test cuts a run with
 * truncate and checks when the two pieces may join again and what they add to the metrics.
 */
#include "list/merge/yjsspan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

TEST(YjsSpanState, TransitionsAndTheirErrors) {
  enum Event { Delete, Reinsert, Undelete, Uninsert };
  struct Case {
    uint32_t from;
    Event event;
    uint32_t to;           // when no error
    const char* error;     // expected internal error, or null
  } cases[] = {
      {1, Delete, 2, nullptr},
      {2, Delete, 3, nullptr},  // concurrent deletes count separately
      {0, Delete, 0, "Cannot deleted NIY item"},
      {0xFFFFFFFF, Delete, 0, "Double delete overflow detected. Refusing to merge."},
      {0, Reinsert, 1, nullptr},
      {1, Reinsert, 0, "Invalid insert target - item already marked as inserted"},
      {3, Undelete, 2, nullptr},
      {1, Undelete, 0, "Invalid undelete target"},
      {1, Uninsert, 0, nullptr},
      {2, Uninsert, 0, "Invalid insert target - item not inserted"},
  };
  for (const Case& c : cases) {
    YjsSpanState st{c.from};
    // The transition is wrapped so that the same call serves both the plain path and the try block
    // below.
    auto run = [&] {
      switch (c.event) {
        case Delete: st.delete_once(); break;
        case Reinsert: st.reinsert(); break;
        case Undelete: st.undelete(); break;
        case Uninsert: st.uninsert(); break;
      }
    };
    SCOPED_TRACE(std::to_string(c.from) + " event " + std::to_string(c.event));
    if (c.error == nullptr) {
      run();
      EXPECT_EQ(st.value, c.to);
      continue;
    }
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), c.error);
      // A refused transition must leave the state as it was.
      EXPECT_EQ(st.value, c.from);
    }
  }
  EXPECT_EQ(YjsSpanState{3}.debug(), "YjsSpanState(3)");
}

TEST(YjsSpan, SplitKeepsOriginsAndJoinsBack) {
  YjsSpan r{Span{10, 15}, 3, 40, YjsSpanState{1}, false};
  YjsSpan rest = r.truncate(2);
  EXPECT_EQ(r.ids, (Span{10, 12}));
  EXPECT_EQ(rest.ids, (Span{12, 15}));
  EXPECT_EQ(rest.origin_left, 11u);  // the item before it
  EXPECT_EQ(rest.origin_right, 40u);
  EXPECT_EQ(r.origin_left_at(0), 3u);
  // Only the first item uses the stored left origin. Later ones have the preceding id, so offset 1
  // gives 10.
  EXPECT_EQ(r.origin_left_at(1), 10u);
  EXPECT_TRUE(r.can_append(rest));
  YjsSpan deleted = rest;
  // The delete changes the state, so the pieces no longer match although their ids still follow
  // on.
  deleted.delete_once();
  EXPECT_FALSE(r.can_append(deleted));
  EXPECT_TRUE(deleted.was_deleted);
  YjsSpan other_right = rest;
  other_right.origin_right = 41;
  EXPECT_FALSE(r.can_append(other_right));

  RunMetrics m;
  r.add_metrics(m);
  deleted.add_metrics(m);
  // Only the two items of r count; the three deleted ones add nothing to either number.
  // Subtracting both runs must bring the totals back to zero.
  EXPECT_EQ(m, (RunMetrics{2, 2}));
  deleted.sub_metrics(m);
  r.sub_metrics(m);
  EXPECT_EQ(m, RunMetrics{});
}

}  // namespace
}  // namespace sorvane
