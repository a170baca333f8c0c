// The version queries over a history: containment, differences and linear descent.
#include <queue>
#include <utility>
#include <vector>

#include "history.hpp"

namespace sorvane {

void push_desc_span(SpanList& list, Span span) {
  if (span.is_empty()) return;
  // Spans arrive from high to low, so 5..8 after 8..10 widens the last span to 5..10.
  if (!list.empty() && list.back().start == span.end) {
    list.back().start = span.start;
  } else {
    list.push_back(span);
  }
}

bool History::descends_linearly(Time a, Time b) const {
  if (a == b) return true;
  // A ROOT_TIME floor means that everything from Time 0 up to `a` is an ancestor of `a`.
  if (b == ROOT_TIME) return find_known(a).ancestor_floor == ROOT_TIME;
  if (a == ROOT_TIME || a < b) return false;
  return find_known(a).span.contains(b);
}

namespace {
// Meaningful only for a `t` below the Time whose run this is; callers check that first.
bool floor_reaches(const HistoryRun& run, Time t) {
  return run.ancestor_floor == ROOT_TIME || run.ancestor_floor <= t;
}
}  // namespace

bool History::frontier_contains(const Frontier& frontier, Time t) const {
  if (t == ROOT_TIME || frontier.contains(t)) return true;
  if (frontier.empty()) return false;

  // Tries the floors of the heads first, which can answer without building a heap.
  for (Time f : frontier) {
    if (f > t && floor_reaches(find_known(f), t)) return true;
  }

  std::priority_queue<Time> heap;
  for (Time f : frontier) {
    // Parents are always lower than their children, so a head below `t` cannot lead to it.
    if (f > t) heap.push(f);
  }
  while (!heap.empty()) {
    Time x = heap.top();
    heap.pop();
    const HistoryRun& run = find_known(x);
    if (floor_reaches(run, t)) return true;
    while (!heap.empty() && heap.top() >= run.span.start) heap.pop();
    // Other entries from this run were dropped above, as they lead to the same parents; each run
    // is thus expanded once.
    for (Time p : run.parents) {
      if (p == t) return true;
      if (p > t) heap.push(p);
    }
  }
  return false;
}

namespace {
enum class DiffFlag : uint8_t { OnlyA = 0, OnlyB = 1, Shared = 2 };
}  // namespace

// Walks both versions down together, largest Time first, each entry flagged with the side that
// reaches it. A Time reached from both sides turns Shared, and so does everything below it along
// its parents.
VersionDiff History::version_diff(const Frontier& a, const Frontier& b) const {
  VersionDiff out;
  if (a == b) return out;

  if (a.size() == 1 && b.size() == 1) {
    Time x = a[0];
    Time y = b[0];
    // A root entry wraps to 0 here, giving a span from the start.
    if (descends_linearly(x, y)) {
      out.only_a.push_back(Span{y + 1, x + 1});
      return out;
    }
    if (descends_linearly(y, x)) {
      out.only_b.push_back(Span{x + 1, y + 1});
      return out;
    }
  }

  using Entry = std::pair<Time, DiffFlag>;  // largest Time first, then by flag
  // `shared` counts the Shared entries in the heap, so the loop can stop once no others remain.
  std::priority_queue<Entry> heap;
  size_t shared = 0;
  auto push = [&](Time t, DiffFlag f) {
    if (f == DiffFlag::Shared) ++shared;
    heap.push({t, f});
  };
  auto pop = [&] {
    Entry e = heap.top();
    heap.pop();
    if (e.second == DiffFlag::Shared) --shared;
    return e;
  };
  auto emit = [&](Span s, DiffFlag f) {
    if (f == DiffFlag::OnlyA) push_desc_span(out.only_a, s);
    if (f == DiffFlag::OnlyB) push_desc_span(out.only_b, s);
  };

  for (Time t : a) push(t, DiffFlag::OnlyA);
  for (Time t : b) push(t, DiffFlag::OnlyB);

  // Below the point where every remaining entry is shared, nothing differs.
  while (heap.size() > shared) {
    auto [t, f] = pop();
    while (!heap.empty() && heap.top().first == t) {
      if (pop().second != f) f = DiffFlag::Shared;
    }

    const HistoryRun& run = find_known(t);
    // A lower entry in the same run splits it if its flag differs. In a run 4..10 with 9 from a
    // and 6 from b, 7..10 goes to `only_a` and 4..7 is shared. With an equal flag the entry is
    // already covered and is dropped.
    while (!heap.empty() && heap.top().first >= run.span.start) {
      auto [x, g] = pop();
      if (g != f) {
        emit(Span{x + 1, t + 1}, f);
        f = DiffFlag::Shared;
        t = x;
      }
    }
    // Emits nothing for Shared, but the parents below still inherit that flag, so they can cancel
    // entries of one side.
    emit(Span{run.span.start, t + 1}, f);
    for (Time p : run.parents) push(p, f);
  }
  return out;
}

}  // namespace sorvane
