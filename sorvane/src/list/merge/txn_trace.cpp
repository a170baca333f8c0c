/*
 * Cuts the spans at history run borders into walker runs, linked by index to their parents, and
 * serves them from a stack. The constructor seeds it with the runs that have no parent in the set;
 * next() pops until it finds a run whose parents are all consumed, then pushes that run's
 * children. A caller has to carry out retreat, advance and consume in that order for each step, or
 * its state drifts from version_.
 */
#include "list/merge/txn_trace.hpp"

#include <algorithm>

namespace sorvane {

TxnWalker::TxnWalker(const History& history, const SpanList& spans, Frontier start_version)
    : history_(&history), version_(std::move(start_version)) {
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    Time t = it->start;
    while (t < it->end) {
      size_t hidx = history.index_of(t);
      const HistoryRun& hrun = history.runs[hidx];
      Span piece{t, std::min(hrun.span.end, it->end)};
      WalkRun run{piece, hidx, {}, false};
      for (Time p : hrun.parents_at(t)) {
        // Parents have smaller Times, so their runs are already in runs_. Parents outside the set
        // are ignored, and two in one run are linked once.
        if (auto w = run_holding(p)) {
          if (std::find(run.parents.begin(), run.parents.end(), *w) == run.parents.end()) {
            run.parents.push_back(*w);
          }
        }
      }
      if (run.parents.empty()) to_process_.push_back(runs_.size());
      runs_.push_back(std::move(run));
      t = piece.end;
    }
  }
  // The stack pops from the back, so this puts the oldest seed first.
  std::reverse(to_process_.begin(), to_process_.end());
  SORVANE_CHECK(runs_.empty() || !to_process_.empty(),
                "assertion failed: rev_spans.is_empty() || !to_process.is_empty()");
}

std::optional<size_t> TxnWalker::run_holding(Time t) const {
  // Walker runs are made in ascending Time order.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), t,
                             [](Time v, const WalkRun& r) { return v < r.span.start; });
  if (it == runs_.begin()) return std::nullopt;
  --it;
  if (!it->span.contains(t)) return std::nullopt;
  return static_cast<size_t>(it - runs_.begin());
}

std::optional<TxnWalk> TxnWalker::next() {
  size_t idx = 0;
  for (;;) {
    if (to_process_.empty()) return std::nullopt;
    idx = to_process_.back();
    to_process_.pop_back();
    const WalkRun& r = runs_[idx];
    if (r.consumed) continue;
    // If M has parents A and B, M popped after A alone is dropped, then pushed again by B.
    bool ready = std::all_of(r.parents.begin(), r.parents.end(),
                             [&](size_t p) { return runs_[p].consumed; });
    // A run taken too early comes back when its last parent is consumed.
    if (ready) break;
  }

  WalkRun& run = runs_[idx];
  const HistoryRun& hrun = history_->runs[run.history_index];
  TxnWalk walk;
  walk.consume = run.span;
  walk.parents = hrun.parents_at(run.span.start);
  VersionDiff diff = history_->version_diff(version_, walk.parents);
  walk.retreat = std::move(diff.only_a);
  walk.advance = std::move(diff.only_b);

  // Retreating and advancing over the diff lands exactly on the step's parents.
  version_ = walk.parents;
  version_.advance_by_span(walk.parents, run.span);

  run.consumed = true;
  ++consumed_;

  // Last child pushed first, so the first child is visited next.
  for (auto it = hrun.children.rbegin(); it != hrun.children.rend(); ++it) {
    // Looking up the child's first Time passes over children that start outside the set.
    Time child_start = history_->runs[*it].span.start;
    if (auto w = run_holding(child_start)) to_process_.push_back(*w);
  }
  return walk;
}

}  // namespace sorvane
