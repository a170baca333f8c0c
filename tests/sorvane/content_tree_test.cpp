#include "list/merge/content_tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace sorvane {
namespace {

// A run of items with consecutive ids, all visible or not, all deleted or not.
struct TestRun {
  uint64_t start = 0;
  uint64_t n = 0;
  bool visible = true;
  bool deleted = false;

  uint64_t len() const { return n; }
  TestRun truncate(uint64_t at) {
    TestRun rest{start + at, n - at, visible, deleted};
    n = at;
    return rest;
  }
  bool can_append(const TestRun& o) const {
    return o.start == start + n && o.visible == visible && o.deleted == deleted;
  }
  void append(const TestRun& o) { n += o.n; }
  void add_metrics(RunMetrics& m) const {
    if (visible) m.cur += n;
    if (!deleted) m.never_deleted += n;
  }
};

// Small nodes so that a few thousand operations build a tree several levels deep.
using Tree = ContentTree<TestRun, 4, 3>;
using Leaf = Tree::Leaf;

struct Item {
  uint64_t id;
  bool visible;
  bool deleted;
};

class ContentTreeModel : public ::testing::Test {
 protected:
  Tree tree;
  std::vector<Item> model;
  std::map<uint64_t, Leaf*> leaf_of;  // every item id -> the leaf last notified for it
  uint64_t next_id = 0;
  std::mt19937_64 rng{12345};

  auto notifier() {
    return [this](const TestRun& r, Leaf* leaf) {
      for (uint64_t i = 0; i < r.n; ++i) leaf_of[r.start + i] = leaf;
    };
  }

  uint64_t rand(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  // Cursor at raw item index i, found from the item's id through the notified leaf.
  Tree::Cursor cursor_at_index(size_t i) {
    if (i == model.size()) return tree.cursor_at_end();
    uint64_t id = model[i].id;
    auto c = tree.cursor_in_leaf(leaf_of.at(id), [id](const TestRun& r) -> std::optional<uint64_t> {
      if (id >= r.start && id < r.start + r.n) return id - r.start;
      return std::nullopt;
    });
    EXPECT_TRUE(c.has_value()) << "item " << id << " not in its notified leaf";
    return *c;
  }

  size_t index_of_cursor(Tree::Cursor c) {
    if (!c.roll_forward()) return model.size();
    uint64_t id = c.run().start + c.offset;
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].id == id) return i;
    ADD_FAILURE() << "cursor at unknown id";
    return 0;
  }

  void check_all() {
    std::vector<Item> flat;
    size_t runs = 0;
    tree.for_each([&](const TestRun& r, Leaf* leaf) {
      ++runs;
      ASSERT_GT(r.n, 0u);
      for (uint64_t i = 0; i < r.n; ++i) {
        flat.push_back({r.start + i, r.visible, r.deleted});
        ASSERT_EQ(leaf_of.at(r.start + i), leaf) << "stale leaf for id " << r.start + i;
      }
    });
    ASSERT_EQ(flat.size(), model.size());
    RunMetrics want;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(flat[i].id, model[i].id) << i;
      ASSERT_EQ(flat[i].visible, model[i].visible) << i;
      ASSERT_EQ(flat[i].deleted, model[i].deleted) << i;
      want.cur += model[i].visible;
      want.never_deleted += !model[i].deleted;
    }
    ASSERT_EQ(tree.totals(), want);
    // Stepping item by item from the start visits the model's items in order.
    auto c = tree.cursor_at_start();
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_TRUE(c.roll_forward());
      ASSERT_EQ(c.run().start + c.offset, model[i].id) << i;
      ASSERT_EQ(c.next_item(), i + 1 < model.size());
    }
    ASSERT_TRUE(c.at_end());
    ASSERT_EQ(Tree::compare(c, tree.cursor_at_end()), 0);
    // Stepping run by run visits every run once.
    size_t stepped = model.empty() ? 0 : 1;
    for (auto r = tree.cursor_at_start(); r.next_run();) ++stepped;
    ASSERT_EQ(stepped, runs);
  }

  // Positions of a cursor at raw index i, per the model.
  RunMetrics model_before(size_t i) {
    RunMetrics m;
    for (size_t j = 0; j < i; ++j) {
      m.cur += model[j].visible;
      m.never_deleted += !model[j].deleted;
    }
    return m;
  }
};

TEST_F(ContentTreeModel, EmptyTree) {
  EXPECT_EQ(tree.totals(), RunMetrics{});
  EXPECT_TRUE(tree.cursor_at_start().at_end());
  EXPECT_TRUE(tree.cursor_at_cur_pos(0).at_end());
  EXPECT_EQ(Tree::compare(tree.cursor_at_start(), tree.cursor_at_end()), 0);
}

TEST_F(ContentTreeModel, RandomOpsAgreeWithVectorModel) {
  for (int step = 0; step < 4000; ++step) {
    uint64_t what = rand(10);
    if (model.empty() || what < 5) {
      // Insert a run at a random raw place; ids sometimes continue the previous insert
      // so that joins happen.
      size_t at = rand(model.size() + 1);
      uint64_t n = 1 + rand(4);
      TestRun r{next_id, n, rand(4) != 0, rand(5) == 0};
      next_id += n + rand(2);
      auto c = cursor_at_index(at);
      tree.insert(c, r, notifier());
      for (uint64_t i = 0; i < n; ++i) model.insert(model.begin() + at + i, Item{r.start + i, r.visible, r.deleted});
      ASSERT_EQ(index_of_cursor(c), at + n) << "cursor not left after the inserted run";
    } else if (what < 8) {
      // Change up to n items within one run.
      size_t at = rand(model.size());
      uint64_t n = 1 + rand(5);
      bool vis = rand(2);
      auto c = cursor_at_index(at);
      uint64_t in_run = c.run().n - c.offset;
      uint64_t k = tree.mutate(c, n, [&](TestRun& r) { r.visible = vis; r.deleted = r.deleted || !vis; }, notifier());
      ASSERT_EQ(k, std::min(n, in_run));
      ASSERT_EQ(c.offset, 0u);
      ASSERT_EQ(c.run().n, k);
      ASSERT_EQ(c.run().start, model[at].id);
      for (uint64_t i = 0; i < k; ++i) {
        model[at + i].visible = vis;
        model[at + i].deleted = model[at + i].deleted || !vis;
      }
    } else {
      // Position queries and cursor comparison between two random places.
      size_t a = rand(model.size() + 1), b = rand(model.size() + 1);
      auto ca = cursor_at_index(a), cb = cursor_at_index(b);
      int want = a < b ? -1 : a > b ? 1 : 0;
      ASSERT_EQ(Tree::compare(ca, cb), want) << a << " vs " << b;
      RunMetrics ma = model_before(a);
      ASSERT_EQ(tree.metrics_before(ca), ma);
      // The cursor at a visible position lands on that visible item.
      uint64_t total = tree.totals().cur;
      uint64_t p = rand(total + 1);
      size_t want_idx = model.size();
      for (size_t i = 0, seen = 0; i < model.size(); ++i) {
        if (!model[i].visible) continue;
        if (seen++ == p) {
          want_idx = i;
          break;
        }
      }
      auto cp = tree.cursor_at_cur_pos(p);
      ASSERT_EQ(index_of_cursor(cp), want_idx) << "visible pos " << p;
      if (p < total) {
        ASSERT_EQ(tree.cur_pos(cp), p);
      }
    }
    if (step % 97 == 0) {
      check_all();
      if (HasFatalFailure()) return;
    }
  }
  check_all();
}

TEST_F(ContentTreeModel, InsertJoinsNeighbours) {
  auto c = tree.cursor_at_start();
  tree.insert(c, TestRun{0, 3}, notifier());
  tree.insert(c, TestRun{3, 2}, notifier());  // continues the run before the cursor
  auto e = tree.cursor_at_end();
  tree.insert(e, TestRun{10, 2}, notifier());
  auto b = tree.cursor_at_cur_pos(5);  // boundary between 0..5 and 10..12
  tree.insert(b, TestRun{5, 5}, notifier());
  size_t runs = 0;
  tree.for_each([&](const TestRun& r, Leaf*) {
    ++runs;
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.n, 12u);
  });
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(tree.totals(), (RunMetrics{12, 12}));
}

TEST_F(ContentTreeModel, CursorAtPositionSkipsHiddenRuns) {
  auto c = tree.cursor_at_start();
  tree.insert(c, TestRun{0, 2, true}, notifier());
  tree.insert(c, TestRun{10, 3, false}, notifier());
  tree.insert(c, TestRun{20, 2, true}, notifier());
  auto p = tree.cursor_at_cur_pos(2);
  ASSERT_TRUE(p.roll_forward());
  EXPECT_EQ(p.run().start, 20u);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(tree.never_deleted_pos(p), 5u);
  EXPECT_TRUE(tree.cursor_at_cur_pos(4).at_end());
}

}  // namespace
}  // namespace sorvane
