#include "list/merge/merge.hpp"

#include <algorithm>

namespace sorvane {

namespace {

// Byte-wise order of agent names; a prefix sorts first.
int compare_names(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string OutsideDocument::message() const {
  return std::string(kind == OpKind::Insert ? "insert" : "delete") + " of " + std::to_string(len) +
         " characters at position " + std::to_string(pos) +
         " lies outside the document of length " + std::to_string(doc_len) + " (operation time " +
         std::to_string(time) + ")";
}

MergeTracker::MergeTracker()
    : markers_(PLACEHOLDER_END, Marker::insert_leaf(PLACEHOLDER_END, nullptr)) {
  YjsSpan placeholder;
  placeholder.ids = Span{PLACEHOLDER_START, PLACEHOLDER_END};
  placeholder.origin_left = ROOT_TIME;
  placeholder.origin_right = ROOT_TIME;
  placeholder.state.value = YjsSpanState::INSERTED;
  placeholder.was_deleted = false;
  ItemCursor c = items_.cursor_at_start();
  items_.insert(c, placeholder, notifier());
}

bool MergeTracker::set_document_len(uint64_t len) {
  // Operations inside the real text never touch the placeholder beyond it, so that part
  // is still the last run, whole, visible and never deleted; everything else counted as
  // never deleted is the document built.
  const ItemLeaf* last = items_.last_leaf();
  const YjsSpan& tail = last->run(last->size() - 1);
  if (tail.ids.end != PLACEHOLDER_END || !tail.state.is_inserted() || tail.was_deleted) return false;
  const uint64_t never_deleted = items_.totals().never_deleted;
  if (len > never_deleted || never_deleted - len > PLACEHOLDER_LEN) return false;
  const uint64_t base = PLACEHOLDER_LEN - (never_deleted - len);
  // The real base text must end inside the tail: nothing beyond it was touched.
  if (tail.ids.start > PLACEHOLDER_START + base) return false;
  base_len_ = base;
  return true;
}

uint64_t MergeTracker::visible_len() const {
  return items_.totals().cur - (PLACEHOLDER_LEN - base_len_);
}

MarkerMap::Entry MergeTracker::marker_at(Time time) const {
  if (time == ROOT_TIME) internal_error("assertion failed: time != ROOT_TIME");
  return markers_.find(time);
}

ItemLeaf* MergeTracker::leaf_of(Time time) const {
  MarkerMap::Entry e = marker_at(time);
  if (e.marker.kind != Marker::Kind::InsertLeaf || e.marker.leaf() == nullptr)
    internal_error("Internal consistency error: item has no leaf");
  return e.marker.leaf();
}

ItemCursor MergeTracker::cursor_at_time(Time time) const {
  if (time == ROOT_TIME) return items_.cursor_at_end();
  std::optional<ItemCursor> c =
      items_.cursor_in_leaf(leaf_of(time), [time](const YjsSpan& r) { return r.offset_of(time); });
  if (!c) internal_error("Internal consistency error: item not in its leaf");
  return *c;
}

ItemCursor MergeTracker::place_after(Time id) const {
  if (id == ROOT_TIME) return items_.cursor_at_start();
  ItemCursor c = cursor_at_time(id);
  ++c.offset;  // the end of a run and the start of the next compare alike
  return c;
}

ApplyResult MergeTracker::apply_op(const OpLog& oplog, AgentId agent, const OpRun& op, Time time,
                                   uint64_t max) {
  if (op.loc.end < op.loc.start) return OutsideDocument{time, op.kind, op.loc.start, 0, visible_len()};
  const uint64_t n = std::min<uint64_t>(max, op.len());
  if (n == 0) internal_error("assertion failed: item.len() > 0");
  if (op.kind == OpKind::Insert) return apply_insert(oplog, agent, op, time, n);
  return apply_delete(op, time, n);
}

ApplyResult MergeTracker::apply_delete(const OpRun& op, Time time, uint64_t n) {
  const DirectedSpan& loc = op.loc;
  // Forward: n deletions at loc.start; backward: deletions at loc.end - 1 downward. Every
  // one of the n must hit a visible item, checked before anything changes.
  const uint64_t doc_len = visible_len();
  const uint64_t reach = loc.fwd ? loc.start + n : loc.end;
  if (reach > doc_len || reach < n) return OutsideDocument{time, op.kind, loc.start, n, doc_len};
  const uint64_t first = loc.fwd ? loc.start : loc.end - 1;

  ItemCursor c = items_.cursor_at_cur_pos(first);
  if (!loc.fwd) {
    // Backspaces remove items right to left: take only those of this run at or before
    // the cursor, starting from the lowest.
    n = std::min<uint64_t>(n, c.offset + 1);
    c.offset -= n - 1;
  }
  if (!c.run().state.is_inserted()) internal_error("assertion failed: item is visible");
  const TransformOutcome outcome = c.run().was_deleted
                                       ? TransformOutcome::already_deleted()
                                       : TransformOutcome::apply(items_.never_deleted_pos(c));
  const uint64_t k = items_.mutate(c, n, [](YjsSpan& r) { r.delete_once(); }, notifier());
  const Span ids = c.run().ids;  // exactly the k items deleted
  markers_.replace(time, Marker::deleted_items(DirectedSpan{ids.start, ids.end, loc.fwd}));
  return Applied{k, outcome};
}

ApplyResult MergeTracker::apply_insert(const OpLog& oplog, AgentId agent, const OpRun& op, Time time,
                                       uint64_t n) {
  const DirectedSpan& loc = op.loc;
  if (!loc.fwd && op.len() > 1) internal_error("not implemented: Implement me!");
  const uint64_t doc_len = visible_len();
  if (loc.start > doc_len) return OutsideDocument{time, op.kind, loc.start, n, doc_len};
  if (time + n > PLACEHOLDER_START) internal_error("assertion failed: time below the placeholder");

  // L: the place right after the left origin.
  Time origin_left = ROOT_TIME;
  ItemCursor left;
  if (loc.start == 0) {
    left = items_.cursor_at_start();
  } else {
    left = items_.cursor_at_cur_pos(loc.start - 1);
    origin_left = left.run().ids.start + left.offset;
    if (!left.next_item()) internal_error("assertion failed: cursor.next_item()");
  }

  // The right origin: the first item after L that is in the view (deleted ones count).
  Time origin_right = ROOT_TIME;
  ItemCursor right = left;
  for (bool more = right.roll_forward(); more; more = right.next_run()) {
    if (right.run().state.value != YjsSpanState::NOT_INSERTED) {
      origin_right = right.run().ids.start + right.offset;
      break;
    }
  }

  YjsSpan item;
  item.ids = Span{time, time + n};
  item.origin_left = origin_left;
  item.origin_right = origin_right;
  item.state.value = YjsSpanState::INSERTED;
  item.was_deleted = false;

  // Find the place among concurrent inserts between the same origins.
  const ItemCursor right_place = right;  // at origin_right, or the end for ROOT_TIME
  const std::string_view our_name = oplog.agent_name(agent);
  const uint64_t our_seq = oplog.time_to_agent_seq(time).seq;
  ItemCursor cur = left;
  ItemCursor scan_start = left;
  bool scanning = false;
  for (bool more = cur.roll_forward(); more; more = cur.next_run()) {
    const YjsSpan& o = cur.run();
    const Time o_id = o.ids.start + cur.offset;
    if (o_id == origin_right) break;
    const Time o_left = o.origin_left_at(cur.offset);
    const int left_cmp = ItemTree::compare(place_after(o_left), left);
    if (left_cmp < 0) break;
    if (left_cmp > 0) continue;
    if (o.origin_right == origin_right) {
      const auto [o_agent, o_seq] = oplog.time_to_agent_seq(o_id);
      const int name_cmp = compare_names(our_name, oplog.agent_name(o_agent));
      if (name_cmp < 0) break;
      if (name_cmp == 0 && our_seq < o_seq) break;
      scanning = false;
    } else {
      const ItemCursor o_right_place = cursor_at_time(o.origin_right);
      if (ItemTree::compare(o_right_place, right_place) < 0) {
        if (!scanning) {
          scanning = true;
          scan_start = cur;
        }
      } else {
        scanning = false;
      }
    }
  }

  ItemCursor at = scanning ? scan_start : cur;
  const uint64_t pos = items_.never_deleted_pos(at);
  items_.insert(at, item, notifier());
  return Applied{n, TransformOutcome::apply(pos)};
}

void MergeTracker::check_consistency() const {
  items_.for_each([this](const YjsSpan& run, ItemLeaf* leaf) {
    MarkerMap::Entry e = markers_.find(run.ids.start);
    if (e.marker.kind != Marker::Kind::InsertLeaf || e.marker.leaf() != leaf)
      internal_error("Internal consistency error: marker does not name the item's leaf");
  });
}

}  // namespace sorvane
