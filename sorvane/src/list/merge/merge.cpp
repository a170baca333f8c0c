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
  return std::string(kind == OpKind::Insert ? "insert" : "delete") + " at position " +
         std::to_string(pos) + " lies outside the document of length " + std::to_string(doc_len) +
         " (operation time " + std::to_string(time) + ")";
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
  // The placeholder's untouched tail is the last run and is all visible; everything
  // else counted as never deleted is real text.
  const RunMetrics total = items_.totals();
  const uint64_t tail_len = items_.last_leaf()->run(items_.last_leaf()->size() - 1).len();
  const uint64_t real_never_deleted = total.never_deleted - tail_len;  // without the tail
  if (len < real_never_deleted) return false;
  // The tail must begin at or before the end of the real base text.
  const uint64_t tail_start = PLACEHOLDER_END - tail_len;
  const uint64_t new_base = PLACEHOLDER_LEN - (total.never_deleted - len);
  if (total.never_deleted - len > PLACEHOLDER_LEN) return false;
  if (tail_start > PLACEHOLDER_START + new_base) return false;
  base_len_ = new_base;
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
  const uint64_t n = std::min<uint64_t>(max, op.len());
  if (n == 0) internal_error("assertion failed: item.len() > 0");
  if (op.kind == OpKind::Insert) return apply_insert(oplog, agent, op, time, n);
  return apply_delete(op, time, n);
}

ApplyResult MergeTracker::apply_delete(const OpRun& op, Time time, uint64_t n) {
  const DirectedSpan& loc = op.loc;
  const uint64_t doc_len = visible_len();
  const uint64_t first = loc.fwd ? loc.start : loc.end - 1;
  if (first >= doc_len) return OutsideDocument{time, op.kind, first, doc_len};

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
  if (loc.start > doc_len) return OutsideDocument{time, op.kind, loc.start, doc_len};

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
