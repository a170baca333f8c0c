#pragma once
// Frontier: a version of a document, named by the ascending list of its newest Times,
// none an ancestor of another. The empty list is the root version (the empty document).
// Frontiers are plain values; one or two entries are held without allocation.
//
// Moving a frontier (advance, retreat) needs the history the Times belong to. Callers
// guarantee the preconditions stated with each operation; a broken one is an engine bug
// (`internal_error`).

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "list/types.hpp"

namespace sorvane {

class History;

class Frontier {
 public:
  using Vec = absl::InlinedVector<Time, 2>;

  Frontier() = default;
  // The list must be ascending (use `sort` after building one from outside data).
  Frontier(std::initializer_list<Time> times) : times_(times) {}
  explicit Frontier(std::span<const Time> times) : times_(times.begin(), times.end()) {}
  static Frontier single(Time t) { return Frontier{t}; }
  static Frontier root() { return Frontier{}; }

  size_t size() const { return times_.size(); }
  bool empty() const { return times_.empty(); }
  bool is_root() const { return times_.empty(); }
  Time operator[](size_t i) const { return times_[i]; }
  Time back() const { return times_.back(); }
  auto begin() const { return times_.begin(); }
  auto end() const { return times_.end(); }
  std::span<const Time> times() const { return {times_.data(), times_.size()}; }
  bool contains(Time t) const;
  // The single entry of a one-entry frontier, ROOT_TIME for the root; none otherwise.
  bool is_single() const { return times_.size() == 1; }

  // The version after adding the operations `span`, whose first Time has `parents`.
  // Fatal when the frontier already holds span.start.
  void advance_by_span(const Frontier& parents, Span span);
  // The same for known Times that may cross several history runs.
  void advance_by_known_span(const History& history, Span span);
  // Adds each Time (in order) that the version does not yet contain.
  void add_unknown(const History& history, std::span<const Time> times);
  // The version without the operations `span`, which must be the newest of the version.
  void retreat(const History& history, Span span);

  // Inserts `t` in order; fatal when it is present.
  void insert_sorted(Time t);
  // Removes `t` when present.
  void remove(Time t);
  // Removes every entry that is in `times`.
  void retain_not_in(std::span<const Time> times);
  // Appends without keeping order; `sort` must follow before the frontier is used.
  void push_unsorted(Time t) { times_.push_back(t); }
  // Sorts the list when it is not ascending.
  void sort();
  // Becomes the one-entry version [t].
  void replace_with_single(Time t);

  friend bool operator==(const Frontier& a, const Frontier& b) {
    return a.times_.size() == b.times_.size() &&
           std::equal(a.times_.begin(), a.times_.end(), b.times_.begin());
  }

 private:
  Vec times_;
};

}  // namespace sorvane
