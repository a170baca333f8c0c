// Moving the tracker's view through history: advance re-applies operations that were
// applied and retreated, retreat undoes them. Both find an operation's items from its
// Times through the marker map.

#include <algorithm>

#include "list/merge/merge.hpp"

namespace sorvane {

namespace {

// The item ids that the Times offset..offset+len of a marker entry touch: the inserted
// items themselves, or the deleted targets (a contiguous range either way).
Span target_items(const MarkerMap::Entry& e, uint64_t offset, uint64_t len) {
  if (e.marker.kind == Marker::Kind::InsertLeaf) {
    const Time t = e.start + offset;
    return Span{t, t + len};
  }
  const DirectedSpan d = e.marker.deleted();
  if (d.fwd) return Span{d.start + offset, d.start + offset + len};
  return Span{d.end - offset - len, d.end - offset};
}

}  // namespace

template <typename F>
void MergeTracker::for_items(Span ids, F&& fn) {
  for (Time id = ids.start; id < ids.end;) {
    ItemCursor c = cursor_at_time(id);
    id += items_.mutate(c, ids.end - id, fn, notifier());
  }
}

void MergeTracker::advance(Span span) {
  for (Time t = span.start; t < span.end;) {
    const MarkerMap::Entry e = marker_at(t);
    const uint64_t len = std::min(e.marker.len - e.offset, span.end - t);
    const Span ids = target_items(e, e.offset, len);
    if (e.marker.kind == Marker::Kind::InsertLeaf) {
      for_items(ids, [](YjsSpan& r) { r.state.reinsert(); });
    } else {
      for_items(ids, [](YjsSpan& r) { r.delete_once(); });
    }
    t += len;
  }
}

void MergeTracker::retreat(Span span) {
  for (Time t = span.end; t > span.start;) {
    const MarkerMap::Entry e = marker_at(t - 1);
    const Time from = std::max(e.start, span.start);
    const uint64_t len = t - from;
    const Span ids = target_items(e, from - e.start, len);
    if (e.marker.kind == Marker::Kind::InsertLeaf) {
      for_items(ids, [](YjsSpan& r) { r.state.uninsert(); });
    } else {
      for_items(ids, [](YjsSpan& r) { r.state.undelete(); });
    }
    t = from;
  }
#ifndef NDEBUG
  check_consistency();
#endif
}

}  // namespace sorvane
