/*
 * Builds the run list at its end and cuts it back from there, keeping the links between runs in
 * step. An insert either lengthens the last run or adds one, computing its floor and entering its
 * index in the children list of each parent's run. Truncation reverses this, and depends on those
 * lists being ascending.
 */
#include "history.hpp"

namespace sorvane {

void History::insert(const Frontier& parents, Span span) {
  const Time start = span.start;
  const Time stop = span.end;
  SORVANE_CHECK(start == end() && start < stop, "assertion failed: history insert must extend the history");
  if (!empty() && parents.size() == 1 && parents[0] == start - 1) {
    // Typing on top of the newest operation: the last run simply grows.
    runs.runs().back().span.end = stop;
    return;
  }
  insert_run(parents, start, stop);
}

void History::insert_run(const Frontier& parents, Time start, Time stop) {
  Time floor = start;
  // Hops from floor to floor while the Time just below is also a parent. With runs 0..3 from the
  // root and 3..5 on [0], a run at 5 with parents [2, 4] goes to floor 3, then to ROOT_TIME.
  while (floor != 0 && floor != ROOT_TIME && parents.contains(floor - 1)) {
    floor = find_known(floor - 1).ancestor_floor;
  }
  if (floor == 0) floor = ROOT_TIME;

  // The index the new run will get, taken before it is appended.
  size_t index = runs.size();
  if (parents.empty()) {
    root_children.push_back(index);
  } else {
    for (Time p : parents) {
      SORVANE_CHECK(p < start, "assertion failed: parent below the new span");
      runs.runs()[index_of(p)].children.push_back(index);
    }
  }
  HistoryRun& run = runs.runs().emplace_back();
  run.span.start = start;
  run.span.end = stop;
  run.ancestor_floor = floor;
  run.parents = parents;
}

const HistoryRun* History::find(Time t) const {
  auto hit = runs.find(t);
  return hit ? hit->run : nullptr;
}

const HistoryRun& History::find_known(Time t) const { return *runs.find_known(t).run; }

size_t History::index_of(Time t) const { return runs.find_known(t).index; }

void History::truncate(Time len) {
  auto& history = runs.runs();
  if (end() <= len) return;
  const auto at = runs.find_index(len);
  // A run that `len` cuts in two is kept, one that starts at `len` is not: with runs 0..4 and
  // 4..10, `len` 6 keeps both and `len` 4 keeps one.
  const std::size_t keep = at.found && history[at.index].span.start < len ? at.index + 1 : at.index;
  // Children lists grow at their ends, so the removed runs are the last entries of the
  // lists that name them.
  auto drop_removed = [keep](RunIndexList& children) {
    while (!children.empty() && children.back() >= keep) children.pop_back();
  };
  // Must come before the resize, because it reads the parents of the runs being removed.
  for (std::size_t i = keep; i < history.size(); ++i) {
    if (history[i].parents.empty()) drop_removed(root_children);
    for (Time p : history[i].parents) {
      const std::size_t holder = index_of(p);
      // A holder at or past `keep` goes away together with its list.
      if (holder < keep) drop_removed(history[holder].children);
    }
  }
  history.resize(keep);
  if (!history.empty() && history.back().span.end > len) history.back().span.end = len;
}

}  // namespace sorvane
