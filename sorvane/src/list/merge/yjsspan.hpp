#pragma once
// A run of inserted characters ("items") with consecutive ids, as the merge tracker keeps
// them in document order, and the per-item state machine of inserts and deletes as the
// tracker's view moves through history.

#include <cstdint>
#include <optional>
#include <string>

#include "list/merge/content_tree.hpp"
#include "list/types.hpp"

namespace sorvane {

// 0: not inserted in the present view; 1: inserted and visible; n >= 2: inserted and
// deleted n - 1 times (concurrent deletes of one character count separately).
struct YjsSpanState {
  uint32_t value = 0;

  static constexpr uint32_t NOT_INSERTED = 0;
  static constexpr uint32_t INSERTED = 1;

  bool is_inserted() const { return value == INSERTED; }
  bool is_deleted() const { return value >= 2; }

  void delete_once();    // delete (on apply or advance)
  void reinsert();       // advance over the item's insert
  void undelete();       // retreat over one of its deletes
  void uninsert();       // retreat over its insert

  std::string debug() const;  // YjsSpanState(n)
  friend bool operator==(const YjsSpanState&, const YjsSpanState&) = default;
};

struct YjsSpan {
  Span ids;               // item ids: the Times of the insert operations
  Time origin_left = 0;   // item left of the first one when inserted; ROOT_TIME = start
  Time origin_right = 0;  // item right of it then; ROOT_TIME = end of the document
  YjsSpanState state;
  bool was_deleted = false;  // some applied delete has removed these items

  uint64_t len() const { return ids.end - ids.start; }

  // The left origin of the item at `offset`: inside a run it is the item before it.
  Time origin_left_at(uint64_t offset) const {
    return offset == 0 ? origin_left : ids.start + offset - 1;
  }
  // Offset of item `id` in this run, if it holds it.
  std::optional<uint64_t> offset_of(Time id) const {
    if (id >= ids.start && id < ids.end) return id - ids.start;
    return std::nullopt;
  }

  // Splitting at k gives the right part ids start+k..end, left origin start+k-1.
  YjsSpan truncate(uint64_t at) {
    YjsSpan rest = *this;
    rest.ids.start = ids.start + at;
    rest.origin_left = rest.ids.start - 1;
    ids.end = rest.ids.start;
    return rest;
  }
  bool can_append(const YjsSpan& next) const {
    return next.ids.start == ids.end && next.origin_left == next.ids.start - 1 &&
           next.origin_right == origin_right && next.state == state &&
           next.was_deleted == was_deleted;
  }
  void append(const YjsSpan& next) { ids.end = next.ids.end; }

  // Tree counts: current length (state 1) and never-deleted length.
  void add_metrics(RunMetrics& m) const {
    if (state.value == YjsSpanState::INSERTED) m.cur += len();
    if (!was_deleted) m.never_deleted += len();
  }
  void sub_metrics(RunMetrics& m) const {
    if (state.value == YjsSpanState::INSERTED) m.cur -= len();
    if (!was_deleted) m.never_deleted -= len();
  }

  // One delete of every item of the run (on apply and on advance).
  void delete_once() {
    state.delete_once();
    was_deleted = true;
  }
};

}  // namespace sorvane
