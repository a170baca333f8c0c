#include "list/merge/markers.hpp"

#include <iterator>

namespace sorvane {

namespace {

bool joins_forward(const DirectedSpan& s) { return s.fwd || s.end - s.start == 1; }
bool joins_backward(const DirectedSpan& s) { return !s.fwd || s.end - s.start == 1; }

}  // namespace

bool Marker::can_append(const Marker& next) const {
  if (kind != next.kind) return false;
  if (kind == Kind::InsertLeaf) return leaf == next.leaf;
  const DirectedSpan& a = deleted;
  const DirectedSpan& b = next.deleted;
  return (joins_forward(a) && joins_forward(b) && b.start == a.end) ||
         (joins_backward(a) && joins_backward(b) && b.end == a.start);
}

void Marker::append(const Marker& next) {
  if (kind != next.kind) internal_error("Internal consistency error: Invalid append");
  len += next.len;
  if (kind == Kind::DeletedItems) {
    deleted.fwd = next.deleted.start >= deleted.start;
    if (deleted.fwd) {
      deleted.end = next.deleted.end;
    } else {
      deleted.start = next.deleted.start;
    }
  }
}

void Marker::prepend(const Marker& prev) {
  if (kind != prev.kind) internal_error("Internal consistency error: Invalid prepend");
  len += prev.len;
  if (kind == Kind::DeletedItems) {
    deleted.fwd = deleted.start >= prev.deleted.start;
    if (deleted.fwd) {
      deleted.start = prev.deleted.start;
    } else {
      deleted.end = prev.deleted.end;
    }
  }
}

Marker Marker::truncate(uint64_t at) {
  Marker rest = *this;
  rest.len = len - at;
  len = at;
  if (kind == Kind::DeletedItems) {
    if (deleted.fwd) {
      rest.deleted.start = deleted.start + at;
      deleted.end = rest.deleted.start;
    } else {
      rest.deleted.end = deleted.end - at;
      deleted.start = rest.deleted.end;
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
  auto it = std::prev(map_.upper_bound(t));
  return Entry{it->first, it->second, t - it->first};
}

void MarkerMap::split_at(Time t) {
  if (t == 0 || t >= end_) return;
  auto it = std::prev(map_.upper_bound(t));
  if (it->first == t) return;
  Marker rest = it->second.truncate(t - it->first);
  map_.emplace_hint(std::next(it), t, rest);
}

void MarkerMap::replace(Time start, Marker m) {
  const Time end = start + m.len;
  if (m.len == 0) return;
  if (end > end_ || end < start) internal_error("Index query past the end");
  split_at(start);
  split_at(end);
  auto it = map_.erase(map_.lower_bound(start), map_.lower_bound(end));
  if (it != map_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.can_append(m)) {
      prev->second.append(m);
      if (it != map_.end() && prev->second.can_append(it->second)) {
        prev->second.append(it->second);
        map_.erase(it);
      }
      return;
    }
  }
  if (it != map_.end() && m.can_append(it->second)) {
    Marker next = it->second;
    map_.erase(it);
    next.prepend(m);
    map_.emplace(start, next);
    return;
  }
  map_.emplace_hint(it, start, m);
}

}  // namespace sorvane
