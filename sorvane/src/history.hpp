#pragma once
// History: the parents of every Time of a log, run-length compressed.
//
// Contract: `runs` covers the Times 0..end in order. Inside a run every Time's only parent
// is the Time before it; the run's `parents` are those of its first Time. A run's
// `ancestor_floor` is the smallest f such that every Time f..span.start is an ancestor of
// span.start (ROOT_TIME when that reaches back to Time 0, so the run descends straight from
// the root; span.start when span.start - 1 is not a parent). `children` and
// `root_children` list, in the order added, the runs that name a Time of a run (or the
// root) among their parents.
//
// Every Time asked about must be known and every parent passed to `insert` must be a
// known Time below the span: the engine's callers guarantee it (`internal_error`
// otherwise); the patch reader refuses unknown parents before they arrive here.

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>

#include "frontier.hpp"
#include "list/types.hpp"
#include "rle/rle_vec.hpp"

namespace sorvane {

// Descending list of Time spans, touching spans joined.
using SpanList = absl::InlinedVector<Span, 4>;
using RunIndexList = absl::InlinedVector<size_t, 2>;

struct HistoryRun {
  Span span;
  Time ancestor_floor = ROOT_TIME;
  Frontier parents;
  RunIndexList children;

  uint64_t key() const { return span.start; }
  uint64_t len() const { return span.len(); }
  // The parents of Time t inside this run.
  Frontier parents_at(Time t) const {
    return t > span.start ? Frontier{t - 1} : parents;
  }
  // Joins a run that starts at our end with the single parent end - 1 and the same floor;
  // its parent and child lists are discarded.
  bool can_append(const HistoryRun& next) const {
    return next.span.start == span.end && next.parents.size() == 1 &&
           next.parents[0] == span.end - 1 && next.ancestor_floor == ancestor_floor;
  }
  void append(const HistoryRun& next) { span.end = next.span.end; }
  // Keeps span.start..span.start+at (with the children) and returns the rest, whose only
  // parent is the Time before it and whose floor is ours.
  HistoryRun truncate(uint64_t at) {
    HistoryRun rest{Span{span.start + at, span.end}, ancestor_floor, Frontier{span.start + at - 1}, {}};
    span.end = span.start + at;
    return rest;
  }
};

// A span of Times with its parents: the form in which history is written and read.
struct HistoryEntry {
  Span span;
  Frontier parents;

  uint64_t len() const { return span.len(); }
  // Whether this entry directly continues `prev` (starts at its end with the single
  // parent start - 1).
  bool continues(const HistoryEntry& prev) const {
    return span.start == prev.span.end && parents.size() == 1 && parents[0] == span.start - 1;
  }
  // Keeps span.start..span.start+at and returns the rest, whose parent is the Time before it.
  HistoryEntry truncate(uint64_t at) {
    HistoryEntry rest{Span{span.start + at, span.end}, Frontier{span.start + at - 1}};
    span.end = span.start + at;
    return rest;
  }
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// Times in version a and not in b (`only_a`), and in b and not in a (`only_b`); both lists
// descend with touching spans joined.
struct VersionDiff {
  SpanList only_a;
  SpanList only_b;
};

class History {
 public:
  RleVec<HistoryRun> runs;
  RunIndexList root_children;

  bool empty() const { return runs.empty(); }
  // One past the last Time covered.
  Time end() const { return runs.end_key(); }

  // Records that the Times of `span`, which start at `end()`, have `parents`.
  void insert(const Frontier& parents, Span span);
  // Forgets every Time from `len` on, and the children entries that name them: the
  // undoing of inserts made since end() was `len`.
  void truncate(Time len);

  // The run holding `t`, or null.
  const HistoryRun* find(Time t) const;
  // The run holding `t`, which must exist.
  const HistoryRun& find_known(Time t) const;
  // Index of the run holding `t`, which must exist.
  size_t index_of(Time t) const;

  // Whether [a] equals [b] or lies on a straight line above it inside one run (ROOT_TIME
  // stands for the root). Cheap and conservative: false does not prove concurrency.
  bool descends_linearly(Time a, Time b) const;
  // Whether the version includes `t`.
  bool frontier_contains(const Frontier& frontier, Time t) const;
  VersionDiff version_diff(const Frontier& a, const Frontier& b) const;

 private:
  void insert_run(const Frontier& parents, Time start, Time stop);
};

// Appends `span` to a descending list, joining it to the last span when they touch.
void push_desc_span(SpanList& list, Span span);

}  // namespace sorvane
