/*
 * Checks the causal graph of edit runs and the frontiers that name versions in it, first on small
 * hand-built graphs and then on random ones. In the random part, Model fills a log and notes the
 * direct parents of each Time beside it. Walking those parents gives plain ancestor sets, and the
 * answers of History, Frontier and OpLog about differences, containment, unions and retreats are
 * compared with set arithmetic on them. Spans are half-open, and parents have lower Times than
 * their children.
 */
#include "history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "frontier.hpp"
#include "list/oplog.hpp"

namespace sorvane {
namespace {

SpanList spans(std::initializer_list<Span> s) { return SpanList(s); }

// 0..9 from the root (two inserts that join), 9..12 a concurrent root run, 12..14 merging both.
History merged_branches() {
  History h;
  h.insert({}, Span{0, 5});
  // Its sole parent is the last Time of the run before, so the two inserts become run 0. The
  // concurrent run is then index 1 and the merge index 2, which the tests below rely on.
  h.insert({4}, Span{5, 9});
  h.insert({}, Span{9, 12});
  h.insert({8, 11}, Span{12, 14});
  return h;
}

TEST(History, InsertJoinsLinearRunsAndComputesFloors) {
  History h;
  h.insert({}, Span{0, 5});
  h.insert({4}, Span{5, 9});
  ASSERT_EQ(h.runs.size(), 1u);
  EXPECT_EQ(h.runs[0].span, (Span{0, 9}));
  EXPECT_EQ(h.runs[0].ancestor_floor, ROOT_TIME);
  EXPECT_EQ(h.root_children, RunIndexList({0}));

  History d = merged_branches();
  ASSERT_EQ(d.runs.size(), 3u);
  // The floor is where the unbroken stretch of Times leading up to the run begins. Run 9..12 does
  // not build on 8, so its floor is its own start; run 12..14 has 11 and 8 as parents and reaches
  // back to the root.
  EXPECT_EQ(d.runs[1].ancestor_floor, 9u);
  EXPECT_EQ(d.root_children, RunIndexList({0, 1}));
  EXPECT_EQ(d.runs[2].ancestor_floor, ROOT_TIME);
  EXPECT_EQ(d.runs[0].children, RunIndexList({2}));
  EXPECT_EQ(d.runs[1].children, RunIndexList({2}));
  // The stored parents belong to the first Time of a run; a later Time has just the one before it
  // as parent.
  EXPECT_EQ(d.runs[2].parents_at(12), (Frontier{8, 11}));
  EXPECT_EQ(d.runs[2].parents_at(13), (Frontier{12}));

  // A run whose previous Time is a parent, though not its only one, gets that run's floor.
  History e = merged_branches();
  e.insert({5, 13}, Span{14, 15});
  EXPECT_EQ(e.runs[3].ancestor_floor, ROOT_TIME);
  History f;
  f.insert({}, Span{0, 3});
  f.insert({}, Span{3, 6});
  // Time 5 ends run 3..6, whose floor is 3. The other parent, 1, does not lower it, because Time 2
  // is not an ancestor and breaks the stretch.
  f.insert({1, 5}, Span{6, 7});
  EXPECT_EQ(f.runs[2].ancestor_floor, 3u);
  // A parent must already be in the history, and the Times here end at 6.
  EXPECT_THROW(f.insert({9}, Span{7, 8}), InternalError);
}

TEST(HistoryEntry, SplitAndContinuation) {
  HistoryEntry e{Span{5, 9}, {2}};
  // The argument is an offset, not a Time: 5 + 2 cuts at 7, and the rest hangs on Time 6, the last
  // one kept.
  HistoryEntry rest = e.truncate(2);
  EXPECT_EQ(e, (HistoryEntry{Span{5, 7}, {2}}));
  EXPECT_EQ(rest, (HistoryEntry{Span{7, 9}, {6}}));
  EXPECT_TRUE(rest.continues(e));
  HistoryEntry whole{Span{5, 9}, {2}};
  // To continue 5..9 a run must start at 9 and have 8 as its sole parent. With {3, 8}, joining
  // would lose the parent 3.
  struct Case {
    HistoryEntry next;
    bool continues;
  } cases[] = {
      {{Span{9, 12}, {8}}, true},
      {{Span{9, 12}, {7}}, false},
      {{Span{9, 12}, {3, 8}}, false},
      {{Span{10, 12}, {9}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.next.continues(whole), c.continues) << c.next.span.start;
}

TEST(History, DescendsLinearly) {
  History d = merged_branches();
  // {13, 8} is false although 8 is an ancestor of 13, since the way there passes the merge at 12.
  // A false answer therefore does not prove that b is no ancestor of a.
  struct Case {
    Time a, b;
    bool want;
  } cases[] = {
      {8, 3, true},  {8, ROOT_TIME, true}, {3, 8, false},   {11, ROOT_TIME, false},
      {11, 9, true}, {11, 8, false},       {13, 12, true},  {13, 8, false},
      {ROOT_TIME, ROOT_TIME, true},        {ROOT_TIME, 3, false}, {4, 4, true},
  };
  for (const Case& c : cases) EXPECT_EQ(d.descends_linearly(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(History, FrontierContains) {
  History d = merged_branches();
  for (const Frontier& f : {Frontier{}, Frontier{3}, Frontier{8, 11}}) {
    EXPECT_TRUE(d.frontier_contains(f, ROOT_TIME));
  }
  EXPECT_FALSE(d.frontier_contains({}, 0));
  EXPECT_TRUE(d.frontier_contains({8}, 2));
  EXPECT_FALSE(d.frontier_contains({8}, 10));  // concurrent branch
  EXPECT_FALSE(d.frontier_contains({10}, 4));
  EXPECT_TRUE(d.frontier_contains({13}, 10));
  EXPECT_TRUE(d.frontier_contains({13}, 0));
  // Time 8 lies between the two heads but under neither: 7 stops short of it and 10 is on the
  // concurrent run. Comparing Times alone is not enough.
  EXPECT_FALSE(d.frontier_contains({7, 10}, 8));
}

TEST(History, VersionDiff) {
  History lin;
  lin.insert({}, Span{0, 9});
  auto d = lin.version_diff({8}, {3});
  EXPECT_EQ(d.only_a, spans({{4, 9}}));
  EXPECT_TRUE(d.only_b.empty());
  d = lin.version_diff({}, {4});
  EXPECT_TRUE(d.only_a.empty());
  EXPECT_EQ(d.only_b, spans({{0, 5}}));
  d = lin.version_diff({4}, {4});
  EXPECT_TRUE(d.only_a.empty() && d.only_b.empty());

  // Two branches above a shared run: 0..5, then 5..9 and 9..12 both on [4].
  History br;
  br.insert({}, Span{0, 5});
  br.insert({4}, Span{5, 9});
  br.insert({4}, Span{9, 12});
  d = br.version_diff({8}, {11});
  EXPECT_EQ(d.only_a, spans({{5, 9}}));
  EXPECT_EQ(d.only_b, spans({{9, 12}}));
  // {6} covers 0..7 and {8, 10} covers 0..11, so 7..11 is left although it crosses a run boundary.
  d = br.version_diff({6}, {8, 10});
  EXPECT_TRUE(d.only_a.empty());
  EXPECT_EQ(d.only_b, spans({{7, 11}}));  // 9..11 and 7..9 touch
}

TEST(OpLogVersions, UnionAddsTheOtherSideInCausalOrder) {
  // 0..3 root; 3..6 on [2]; 6..9 on [2]; 9..11 on [5]; 11..13 on [8].
  OpLog log;
  log.history.insert({}, Span{0, 3});
  log.history.insert({2}, Span{3, 6});
  log.history.insert({2}, Span{6, 9});
  log.history.insert({5}, Span{9, 11});
  log.history.insert({8}, Span{11, 13});
  // Time 12 goes back through 11 to 8, 7, 6 and then 2, which {5} already has. The run 9..11
  // builds on 5 and is not on that path, so the result has a gap. Spans come newest first.
  EXPECT_EQ(log.history.version_diff({5}, {12}).only_b, spans({{11, 13}, {6, 9}}));
  EXPECT_EQ(log.version_union({5}, {12}), (Frontier{5, 12}));
  EXPECT_EQ(log.version_union({12}, {5}), (Frontier{5, 12}));
  // Time 10 goes back through 9 to 5 and 4, so 4 adds nothing and must not stay as a second head.
  EXPECT_EQ(log.version_union({10}, {4}), (Frontier{10}));
  EXPECT_EQ(log.version_union({}, {7}), (Frontier{7}));
}

TEST(Frontier, AdvanceBySpan) {
  Frontier f{3};
  f.advance_by_span({3}, Span{10, 12});
  EXPECT_EQ(f, Frontier{11});

  Frontier root;
  root.advance_by_span({}, Span{0, 4});
  EXPECT_EQ(root, Frontier{3});

  Frontier two{3, 7};
  // The head named as parent is replaced by the last Time of the span, and the concurrent head 7
  // stays.
  two.advance_by_span({3}, Span{10, 12});
  EXPECT_EQ(two, (Frontier{7, 11}));
  // The last Time of this span is 11, which the frontier already holds; a duplicate head throws.
  EXPECT_THROW(two.advance_by_span({7}, Span{11, 12}), InternalError);

  History d = merged_branches();
  Frontier k{};
  // Here the parents come from the history, so one span may cross several runs. Ending at 10, as
  // below, stops inside the second run and leaves both 8 and 9 as heads.
  k.advance_by_known_span(d, Span{0, 14});
  EXPECT_EQ(k, Frontier{13});
  Frontier partial{};
  partial.advance_by_known_span(d, Span{0, 10});
  EXPECT_EQ(partial, (Frontier{8, 9}));
}

TEST(Frontier, RetreatAndSmallEdits) {
  History d = merged_branches();
  Frontier f{13};
  // Removing a run from its start brings back its parents; removing its tail, as with 10..12 next,
  // leaves the Time just before the cut.
  f.retreat(d, Span{12, 14});
  EXPECT_EQ(f, (Frontier{8, 11}));
  f.retreat(d, Span{10, 12});
  EXPECT_EQ(f, (Frontier{8, 9}));
  // Run 9..12 starts at the root, so nothing replaces 9.
  f.retreat(d, Span{9, 10});
  EXPECT_EQ(f, Frontier{8});
  f.retreat(d, Span{3, 9});
  EXPECT_EQ(f, Frontier{2});
  f.retreat(d, Span{0, 3});
  EXPECT_TRUE(f.is_root());

  Frontier g{5, 1, 9};
  g.sort();
  EXPECT_EQ(g, (Frontier{1, 5, 9}));
  g.remove(5);
  g.insert_sorted(3);
  EXPECT_EQ(g, (Frontier{1, 3, 9}));
  EXPECT_THROW(g.insert_sorted(9), InternalError);
  // Time 42 is not in g and has no effect.
  std::vector<Time> drop{1, 9, 42};
  g.retain_not_in(drop);
  EXPECT_EQ(g, Frontier{3});
}

// ---- random causal graphs against explicit ancestor sets ----

class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  // Builds a log of `steps` runs by `agents` agents, each typing on its own version and
  // now and then merging another agent's version or an arbitrary earlier version.
  void build(int agents, int steps) {
    std::vector<AgentId> ids;
    for (int i = 0; i < agents; ++i) ids.push_back(log.intern_agent("agent" + std::to_string(i)).value());
    std::vector<Frontier> at(agents);
    for (int s = 0; s < steps; ++s) {
      int i = pick(agents);
      int roll = pick(10);
      // The union may contain heads that are ancestors of others; frontier_of drops them, so the
      // run starts on a proper version.
      if (roll < 2) at[i] = frontier_of(union_of(ancestors(at[i]), ancestors(at[pick(agents)])));
      if (roll == 2) at[i] = random_version();
      // Operations, agent sequence numbers, history and version must all cover the same span
      // starting at the log's end, and the history and version must use the same parents.
      Time first = log.len();
      Time n = 1 + pick(4);
      log.push_op(first, DirectedSpan{0, n, true}, OpKind::Delete, std::nullopt);
      log.assign_next_seqs(ids[i], first, first + n);
      log.history.insert(at[i], Span{first, first + n});
      log.version.advance_by_span(at[i], Span{first, first + n});
      // One entry is added for each Time, so parents_ can be indexed by Time. A run 10..13 on {4}
      // adds {4}, {10}, {11}.
      for (Time t = first; t < first + n; ++t) parents_.push_back(t == first ? at[i] : Frontier{t - 1});
      at[i] = Frontier{first + n - 1};
    }
  }

  // The result includes the members of f themselves. A Time reached by a second path is skipped,
  // which keeps merges from being walked again.
  std::set<Time> ancestors(const Frontier& f) const {
    std::set<Time> out;
    std::vector<Time> todo(f.begin(), f.end());
    while (!todo.empty()) {
      Time t = todo.back();
      todo.pop_back();
      if (!out.insert(t).second) continue;
      for (Time p : parents_[t]) todo.push_back(p);
    }
    return out;
  }

  static std::set<Time> union_of(std::set<Time> a, const std::set<Time>& b) {
    a.insert(b.begin(), b.end());
    return a;
  }

  // The newest Times of a closed set: those no member names as a parent.
  Frontier frontier_of(const std::set<Time>& closed) const {
    std::set<Time> named;
    for (Time t : closed)
      for (Time p : parents_[t]) named.insert(p);
    // A std::set iterates in ascending order, so these pushes leave the frontier sorted.
    Frontier f;
    for (Time t : closed)
      if (!named.count(t)) f.push_unsorted(t);
    return f;
  }

  Frontier random_version() {
    std::set<Time> picked;
    size_t n = pick(4);
    // Building may ask for a version while the log is still empty, and pick(0) would wrap n - 1 to
    // a huge bound. With no picks the result is the root.
    for (size_t k = 0; k < n && log.len() > 0; ++k) picked.insert(pick(log.len()));
    Frontier seeds;
    for (Time t : picked) seeds.push_unsorted(t);
    return frontier_of(ancestors(seeds));
  }

  std::set<Time> expand(const SpanList& list) const {
    std::set<Time> out;
    for (Span s : list)
      for (Time t = s.start; t < s.end; ++t) out.insert(t);
    return out;
  }

  // n must not be 0; results run from 0 to n - 1.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  OpLog log;

 private:
  std::mt19937 rng_;
  std::vector<Frontier> parents_;
};

// Descending, non-empty, and never touching (touching spans must have been joined).
bool well_formed(const SpanList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_empty()) return false;
    // Equality counts as a fault: {5, 9} followed by {2, 5} should have been the single span {2,
    // 9}.
    if (i > 0 && list[i].end >= list[i - 1].start) return false;
  }
  return true;
}

TEST(VersionQueries, AgreeWithAncestorSetsOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Model m(seed);
    m.build(2 + seed % 4, 30 + seed % 20);
    const History& h = m.log.history;
    // Computing the heads again must change nothing, so no head is an ancestor of another; the
    // next check shows that the version covers the whole log.
    ASSERT_EQ(m.log.version, m.frontier_of(m.ancestors(m.log.version))) << seed;
    ASSERT_EQ(m.ancestors(m.log.version).size(), m.log.len()) << seed;

    for (int q = 0; q < 40; ++q) {
      Frontier a = m.random_version();
      // Each fifth query compares a version with itself, where both differences must be empty.
      Frontier b = q % 5 == 0 ? a : m.random_version();
      std::set<Time> aa = m.ancestors(a), bb = m.ancestors(b);
      SCOPED_TRACE(testing::Message() << "seed " << seed << " query " << q);

      VersionDiff d = h.version_diff(a, b);
      std::set<Time> only_a, only_b;
      std::set_difference(aa.begin(), aa.end(), bb.begin(), bb.end(), std::inserter(only_a, only_a.end()));
      std::set_difference(bb.begin(), bb.end(), aa.begin(), aa.end(), std::inserter(only_b, only_b.end()));
      EXPECT_EQ(m.expand(d.only_a), only_a);
      EXPECT_EQ(m.expand(d.only_b), only_b);
      EXPECT_TRUE(well_formed(d.only_a) && well_formed(d.only_b));

      for (Time t = 0; t < m.log.len(); ++t) ASSERT_EQ(h.frontier_contains(a, t), aa.count(t) == 1) << t;

      Frontier u = m.log.version_union(a, b);
      EXPECT_EQ(u, m.frontier_of(Model::union_of(aa, bb)));

      // Retreating the newest run piece of a version undoes advancing over it.
      if (!a.empty()) {
        // Frontiers are sorted, so the last member is the newest Time, and the other heads lie
        // before the start of its run or are not in the way of cutting it.
        Time top = a.back();
        const HistoryRun& run = h.find_known(top);
        Frontier shrunk = a;
        shrunk.retreat(h, Span{run.span.start, top + 1});
        std::set<Time> want = aa;
        for (Time t = run.span.start; t <= top; ++t) want.erase(t);
        // Going to the heads and back gives the same set just when it holds the parents of all its
        // members, that is, when it is a version.
        if (m.ancestors(m.frontier_of(want)) == want) {
          EXPECT_EQ(m.ancestors(shrunk), want);
          EXPECT_EQ(shrunk, m.frontier_of(want));
          shrunk.advance_by_known_span(h, Span{run.span.start, top + 1});
          EXPECT_EQ(shrunk, a);
        }
      }
    }

    // Linear descent: a true answer is always right, and inside one run it is always given.
    for (int q = 0; q < 200; ++q) {
      Time x = m.pick(m.log.len());
      Time y = q % 7 == 0 ? ROOT_TIME : m.pick(m.log.len());
      std::set<Time> ax = m.ancestors({x});
      // ROOT_TIME has no entry in parents_, so it gets an empty set instead of a lookup.
      std::set<Time> ay = y == ROOT_TIME ? std::set<Time>{} : m.ancestors({y});
      bool got = h.descends_linearly(x, y);
      if (got) {
        // True promises that x adds exactly the Times after y up to x. For the root, y + 1 has to
        // come out as 0 so that the line is 0..x.
        std::set<Time> line;
        for (Time t = y + 1; t <= x; ++t) line.insert(t);
        std::set<Time> diff;
        std::set_difference(ax.begin(), ax.end(), ay.begin(), ay.end(), std::inserter(diff, diff.end()));
        EXPECT_TRUE(x == y || (std::includes(ax.begin(), ax.end(), ay.begin(), ay.end()) && diff == line))
            << seed << ": " << x << " over " << y;
      }
      if (y != ROOT_TIME && y <= x && h.find_known(x).span.contains(y)) {
        EXPECT_TRUE(got);
      }
      // A lower y may also be concurrent with x; the difference then leaves out just the ancestors
      // they share.
      if (y != ROOT_TIME && y <= x) {
        VersionDiff d = h.version_diff({x}, {y});
        std::set<Time> only;
        std::set_difference(ax.begin(), ax.end(), ay.begin(), ay.end(), std::inserter(only, only.end()));
        EXPECT_EQ(m.expand(d.only_a), only);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
