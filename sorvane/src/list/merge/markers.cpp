/*
 * Builds, joins and cuts markers, and keeps a run map of them with no gaps or overlaps over the
 * Times. A lookup takes the last entry starting at or before a Time. An overwrite first cuts the
 * old entries at both ends of the new range and drops what lies between, then tries to join the
 * new marker to its neighbours so the map stays small.
 */
#include "list/merge/markers.hpp"

#include <iterator>

namespace sorvane {

namespace {

// A single item has no direction yet, so it may join a run going either way.
bool joins_forward(const DirectedSpan& s) { return s.fwd || s.end - s.start == 1; }
bool joins_backward(const DirectedSpan& s) { return !s.fwd || s.end - s.start == 1; }

}  // namespace

bool Marker::can_append(const Marker& next) const {
  if (kind != next.kind) return false;
  if (kind == Kind::InsertLeaf) return payload == next.payload;
  const DirectedSpan a = deleted();
  const DirectedSpan b = next.deleted();
  return (joins_forward(a) && joins_forward(b) && b.start == a.end) ||
         (joins_backward(a) && joins_backward(b) && b.end == a.start);
}

void Marker::append(const Marker& next) {
  if (kind != next.kind) internal_error("Internal consistency error: Invalid append");
  if (kind == Kind::InsertLeaf) {
    len += next.len;
    return;
  }
  DirectedSpan d = deleted();
  const DirectedSpan n = next.deleted();
  // The ids alone settle the direction: item 5 followed by item 4 becomes the backward run 4..6.
  d.fwd = n.start >= d.start;
  if (d.fwd) {
    d.end = n.end;
  } else {
    d.start = n.start;
  }
  set_deleted(d);
}

void Marker::prepend(const Marker& prev) {
  if (kind != prev.kind) internal_error("Internal consistency error: Invalid prepend");
  if (kind == Kind::InsertLeaf) {
    len += prev.len;
    return;
  }
  DirectedSpan d = deleted();
  const DirectedSpan p = prev.deleted();
  d.fwd = d.start >= p.start;
  if (d.fwd) {
    d.start = p.start;
  } else {
    d.end = p.end;
  }
  set_deleted(d);
}

Marker Marker::truncate(uint64_t at) {
  Marker rest = *this;
  rest.len = len - at;
  len = at;
  if (kind == Kind::DeletedItems) {
    // Cut like a delete run: forward start+k..end is the rest, backward start..end-k.
    if (fwd) {
      rest.payload = payload + at;
    } else {
      // Backward, the first Times removed the highest ids: ids 10..15 cut at 2 keep 13..15 and
      // leave 10..13 as the rest.
      payload = rest.payload + rest.len;
    }
  }
  return rest;
}

MarkerMap::MarkerMap(uint64_t end, Marker initial) : end_(end) {
  initial.len = end;
  map_.emplace(0, initial);
}

MarkerMap::Entry MarkerMap::find(Time t) const {
  if (t >= end_) internal_error("Index query past the end");
  // An entry always starts at Time 0, so there is one to step back to.
  auto it = std::prev(map_.upper_bound(t));
  return Entry{it->first, it->second, t - it->first};
}

void MarkerMap::replace(Time start, Marker m) {
  const Time end = start + m.len;
  if (m.len == 0) return;
  if (end > end_ || end < start) internal_error("Index query past the end");
  auto it = std::prev(map_.upper_bound(start));
  // Leaf notifications often repeat what the map already says.
  if (m.kind == Marker::Kind::InsertLeaf && it->second.kind == Marker::Kind::InsertLeaf &&
      it->second.payload == m.payload && it->first + it->second.len >= end) {
    return;
  }
  if (it->first < start) {
    Marker rest = it->second.truncate(start - it->first);
    // The map's iterators do not survive an insertion, so the returned one is taken.
    it = map_.emplace_hint(std::next(it), start, rest);
  }
  // Drop the entries inside start..end and cut the one that reaches past end.
  while (it != map_.end() && it->first < end) {
    const Time entry_end = it->first + it->second.len;
    if (entry_end <= end) {
      it = map_.erase(it);
      continue;
    }
    Marker rest = it->second.truncate(end - it->first);
    it = map_.erase(it);
    // The surviving tail starts at a new Time, so it needs a new key.
    it = map_.emplace_hint(it, end, rest);
    break;
  }
  // `it` is now the entry right after the range, if any.
  if (it != map_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.can_append(m)) {
      prev->second.append(m);
      // The new marker may have closed the gap between two entries that now join.
      if (it != map_.end() && prev->second.can_append(it->second)) {
        prev->second.append(it->second);
        map_.erase(it);
      }
      return;
    }
  }
  if (it != map_.end() && m.can_append(it->second)) {
    Marker next = it->second;
    it = map_.erase(it);
    next.prepend(m);
    map_.emplace_hint(it, start, next);
    return;
  }
  map_.emplace_hint(it, start, m);
}

}  // namespace sorvane
