#pragma once
// The marker map: for every Time, what the operation with that Time did to the merge
// tracker's items. An insert's Times point at the items-tree leaf that holds the items
// (item id == Time); a delete's Times name the item ids it removed. Retreat and advance use
// it to find an operation's items without searching the document.

#include <absl/container/btree_map.h>

#include <cstdint>

#include "list/merge/content_tree.hpp"
#include "list/merge/yjsspan.hpp"
#include "list/types.hpp"

namespace sorvane {

using ItemTree = ContentTree<YjsSpan>;
using ItemLeaf = ItemTree::Leaf;
using ItemCursor = ItemTree::Cursor;

// Kept to 24 bytes: the map holds one per run of Times and its node fan-out depends on it.
struct Marker {
  enum class Kind : uint8_t { InsertLeaf, DeletedItems };

  uint64_t len = 0;
  // InsertLeaf: the ItemLeaf* (null until an operation sets these Times);
  // DeletedItems: the lowest item id removed.
  uint64_t payload = 0;
  Kind kind = Kind::InsertLeaf;
  bool fwd = true;  // DeletedItems

  static Marker insert_leaf(uint64_t len, ItemLeaf* leaf) {
    return Marker{len, reinterpret_cast<uintptr_t>(leaf), Kind::InsertLeaf, true};
  }
  static Marker deleted_items(DirectedSpan items) {
    return Marker{items.end - items.start, items.start, Kind::DeletedItems, items.fwd};
  }

  ItemLeaf* leaf() const {
    return kind == Kind::InsertLeaf ? reinterpret_cast<ItemLeaf*>(payload) : nullptr;
  }
  // The item ids removed: forward, the Time at offset i removed item start + i;
  // backward, item end - 1 - i.
  DirectedSpan deleted() const { return DirectedSpan{payload, payload + len, fwd}; }
  Time deleted_item_at(uint64_t offset) const {
    return fwd ? payload + offset : payload + len - 1 - offset;
  }

  bool can_append(const Marker& next) const;
  void append(const Marker& next);   // `next` follows this marker in Time
  void prepend(const Marker& prev);  // `prev` precedes this marker in Time
  Marker truncate(uint64_t at);      // keeps the first `at` Times, returns the rest

 private:
  void set_deleted(const DirectedSpan& d) {
    payload = d.start;
    len = d.end - d.start;
    fwd = d.fwd;
  }
};
static_assert(sizeof(Marker) == 24);

// A run map over the Times 0..end, every Time covered by exactly one entry.
class MarkerMap {
 public:
  struct Entry {
    Time start;       // first Time of the entry
    Marker marker;    // the whole entry
    uint64_t offset;  // the queried Time's offset in it

    // The item ids the entry's Times map to: the items an insert made (ids == Times), or
    // those a delete removed.
    DirectedSpan item_span() const {
      if (marker.kind == Marker::Kind::InsertLeaf) return DirectedSpan{start, start + marker.len, true};
      return marker.deleted();
    }
  };

  // Starts as one marker over 0..end.
  MarkerMap(uint64_t end, Marker initial);

  uint64_t len() const { return end_; }
  // The entry holding `t`; t at or beyond len() is an internal error.
  Entry find(Time t) const;
  // Makes `m` the marker of the Times start..start+m.len, cutting and joining the
  // neighbouring entries as their rules allow.
  void replace(Time start, Marker m);
  size_t entry_count() const { return map_.size(); }

  template <typename F>
  void for_each(F&& fn) const {
    for (const auto& [k, v] : map_) fn(k, v);
  }

 private:
  absl::btree_map<Time, Marker> map_;
  uint64_t end_;
};

}  // namespace sorvane
