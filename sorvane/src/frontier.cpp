/*
 * Moves a version through a history by editing its ascending list of heads. Going forward, a new
 * span replaces whichever of its parents are heads, and its last Time becomes a head. Going back,
 * the newest Times are removed run by run and the parents they had covered become heads again,
 * unless another head still includes them. Both directions rely on the history to split a span at
 * run borders.
 */
#include "frontier.hpp"

#include <algorithm>

#include "history.hpp"

namespace sorvane {

bool Frontier::contains(Time t) const {
  return std::find(times_.begin(), times_.end(), t) != times_.end();
}

void Frontier::replace_with_single(Time t) {
  times_.clear();
  times_.push_back(t);
}

// `span` must not be empty, since its last Time is taken as end - 1. Heads that are not parents
// stay, being concurrent: [3, 7] advanced by 8..10 with parents [3] becomes [7, 9].
void Frontier::advance_by_span(const Frontier& parents, Span span) {
  Time last = span.end - 1;
  if (parents == *this) {
    // The common case: the new operations directly follow the whole version.
    replace_with_single(last);
    return;
  }
  SORVANE_CHECK(!contains(span.start), "assertion failed: !frontier.contains(&span.start)");
  retain_not_in(parents.times());
  insert_sorted(last);
}

void Frontier::advance_by_known_span(const History& history, Span span) {
  Time t = span.start;
  while (t < span.end) {
    const HistoryRun& run = history.find_known(t);
    Time piece_end = std::min(run.span.end, span.end);
    // A piece that starts inside a run gets t - 1 as its parent, so only a piece at a run's start
    // uses the stored list.
    advance_by_span(run.parents_at(t), Span{t, piece_end});
    t = piece_end;
  }
}

void Frontier::add_unknown(const History& history, std::span<const Time> times) {
  for (Time t : times) {
    // The test runs against the list as it grows, so a Time covered by one just added is skipped.
    if (!history.frontier_contains(*this, t)) insert_sorted(t);
  }
}

// Walks from the newest run down. With a run 4..10 whose parents are [1], taking 6..10 from [9]
// gives [5], and taking 4..10 gives [1].
void Frontier::retreat(const History& history, Span span) {
  if (span.is_empty()) return;
  Time a = span.start;
  Time b = span.end;
  while (b > a) {
    const HistoryRun& run = history.find_known(b - 1);
    if (times_.size() == 1) {
      if (run.span.start < a) {
        replace_with_single(a - 1);
        return;
      }
      *this = run.parents;
    } else {
      remove(b - 1);
      // The lowest Time of the span inside this run brings back its own parents.
      Frontier parents = run.span.start >= a ? run.parents : Frontier{a - 1};
      // Another head may still include these parents; adding them unchecked would list an ancestor
      // beside its descendant.
      add_unknown(history, parents.times());
    }
    // This may fall below `a`, which ends the loop.
    b = run.span.start;
  }
}

void Frontier::insert_sorted(Time t) {
  auto it = std::lower_bound(times_.begin(), times_.end(), t);
  SORVANE_CHECK(it == times_.end() || *it != t, "assertion failed: Time already in frontier");
  times_.insert(it, t);
}

void Frontier::remove(Time t) {
  auto it = std::find(times_.begin(), times_.end(), t);
  if (it != times_.end()) times_.erase(it);
}

void Frontier::retain_not_in(std::span<const Time> times) {
  auto keep_end = std::remove_if(times_.begin(), times_.end(), [&](Time t) {
    return std::find(times.begin(), times.end(), t) != times.end();
  });
  times_.erase(keep_end, times_.end());
}

void Frontier::sort() {
  if (!std::is_sorted(times_.begin(), times_.end())) std::sort(times_.begin(), times_.end());
}

}  // namespace sorvane
