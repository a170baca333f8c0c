#pragma once
// An order-statistic B-tree of runs kept in document order.
//
// Every run reports two counts through `add_metrics` (its current length and its
// never-deleted length). Each count of a run is all or nothing: either the run's whole
// length or zero. Inner nodes keep the sums per child, so a position lookup, a cursor's
// position and an insertion cost O(log runs).
//
// Runs are only ever added or split, never removed, so leaves are never freed before the
// tree: a `Leaf*` handed out by the tree stays valid for the tree's whole life, though the
// runs inside it may move to a new leaf when it splits. Each time a run is placed in a
// leaf (inserted, split off or moved by a leaf split) the caller's `notify (run, leaf)`
// is called, which lets an index from item ids to leaves stay exact.
//
// Run contract (T): default constructible and copyable; `uint64_t len() const`;
// `T truncate(uint64_t at)` keeps the first `at` items and returns the rest;
// `bool can_append(const T& next) const`; `void append(const T& next)`;
// `void add_metrics(RunMetrics&) const`. Misuse that the callers must rule out (a mutation
// past the end, an empty run) is an `internal_error`.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "list/types.hpp"

namespace sorvane {

struct RunMetrics {
  uint64_t cur = 0;            // items visible in the present view
  uint64_t never_deleted = 0;  // items no applied delete has removed

  // Wrapping arithmetic: a difference of two metrics is a valid delta to add.
  RunMetrics& operator+=(const RunMetrics& o) {
    cur += o.cur;
    never_deleted += o.never_deleted;
    return *this;
  }
  RunMetrics& operator-=(const RunMetrics& o) {
    cur -= o.cur;
    never_deleted -= o.never_deleted;
    return *this;
  }
  friend RunMetrics operator+(RunMetrics a, const RunMetrics& b) { return a += b; }
  friend RunMetrics operator-(RunMetrics a, const RunMetrics& b) { return a -= b; }
  friend bool operator==(const RunMetrics&, const RunMetrics&) = default;
};

template <typename T>
RunMetrics metrics_of(const T& run) {
  RunMetrics m;
  run.add_metrics(m);
  return m;
}

template <typename T, size_t LeafCap = 32, size_t NodeCap = 16>
class ContentTree {
  static_assert(LeafCap >= 4 && NodeCap >= 3, "nodes must hold a few entries to split");

  struct Internal;
  struct Node {
    Internal* parent = nullptr;
    bool is_leaf;
    explicit Node(bool leaf) : is_leaf(leaf) {}
  };
  struct Internal : Node {
    Internal() : Node(false) {}
    size_t count = 0;
    std::array<Node*, NodeCap> children{};
    std::array<RunMetrics, NodeCap> metrics{};
  };

 public:
  class Leaf : public Node {
   public:
    Leaf() : Node(true) {}
    size_t size() const { return count; }
    const T& run(size_t i) const { return runs[i]; }
    Leaf* next_leaf() const { return next; }

   private:
    friend class ContentTree;
    size_t count = 0;
    std::array<T, LeafCap> runs{};
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
  };

  // A place in the document: item `offset` of run `idx` of `leaf`. The end of a leaf is
  // idx == leaf size; the same place can have several forms (the end of one run, the
  // start of the next), which every query treats alike.
  struct Cursor {
    Leaf* leaf = nullptr;
    size_t idx = 0;
    uint64_t offset = 0;

    // Moves a cursor that sits at the end of a run or leaf onto the next item. False
    // (the cursor then at the document's end) when there is none.
    bool roll_forward() {
      for (;;) {
        if (idx < leaf->count) {
          if (offset < leaf->runs[idx].len()) return true;
          ++idx;
          offset = 0;
          continue;
        }
        if (leaf->next == nullptr) return false;
        leaf = leaf->next;
        idx = 0;
        offset = 0;
      }
    }
    // True when the cursor is past the last item.
    bool at_end() const {
      Cursor c = *this;
      return !c.roll_forward();
    }
    const T& run() const {
      assert(idx < leaf->count);
      return leaf->runs[idx];
    }
    // To the next item; false at the end of the document.
    bool next_item() {
      if (!roll_forward()) return false;
      ++offset;
      return roll_forward();
    }
    // To the first item of the next run; false at the end of the document.
    bool next_run() {
      if (!roll_forward()) return false;
      ++idx;
      offset = 0;
      return roll_forward();
    }
  };

  ContentTree() : root_(new Leaf()) {}
  ~ContentTree() { free_node(root_); }
  ContentTree(const ContentTree&) = delete;
  ContentTree& operator=(const ContentTree&) = delete;
  ContentTree(ContentTree&& o) noexcept : root_(o.root_) { o.root_ = new Leaf(); }
  ContentTree& operator=(ContentTree&& o) noexcept {
    std::swap(root_, o.root_);
    return *this;
  }

  RunMetrics totals() const {
    if (root_->is_leaf) return leaf_sum(static_cast<const Leaf*>(root_));
    auto* n = static_cast<const Internal*>(root_);
    RunMetrics m;
    for (size_t i = 0; i < n->count; ++i) m += n->metrics[i];
    return m;
  }

  Leaf* first_leaf() const {
    Node* n = root_;
    while (!n->is_leaf) n = static_cast<Internal*>(n)->children[0];
    return static_cast<Leaf*>(n);
  }
  Leaf* last_leaf() const {
    Node* n = root_;
    while (!n->is_leaf) {
      auto* in = static_cast<Internal*>(n);
      n = in->children[in->count - 1];
    }
    return static_cast<Leaf*>(n);
  }

  Cursor cursor_at_start() const { return Cursor{first_leaf(), 0, 0}; }
  Cursor cursor_at_end() const {
    Leaf* l = last_leaf();
    return Cursor{l, l->count, 0};
  }

  // Cursor at visible item `pos`: inside the first run whose current length extends past
  // pos, so runs of current length 0 are passed over. The end cursor when pos is at or
  // beyond the current length.
  Cursor cursor_at_cur_pos(uint64_t pos) const {
    Node* n = root_;
    while (!n->is_leaf) {
      auto* in = static_cast<Internal*>(n);
      size_t i = 0;
      for (; i + 1 < in->count; ++i) {
        if (pos < in->metrics[i].cur) break;
        pos -= in->metrics[i].cur;
      }
      n = in->children[i];
    }
    auto* leaf = static_cast<Leaf*>(n);
    for (size_t i = 0; i < leaf->count; ++i) {
      uint64_t c = metrics_of(leaf->runs[i]).cur;
      if (pos < c) return Cursor{leaf, i, pos};
      pos -= c;
    }
    return cursor_at_end();
  }

  // Cursor at the item that `find (run)` locates in `leaf`: find returns the item's
  // offset in the run, or none when the run does not hold it.
  template <typename F>
  std::optional<Cursor> cursor_in_leaf(Leaf* leaf, F&& find) const {
    for (size_t i = 0; i < leaf->count; ++i) {
      if (std::optional<uint64_t> off = find(leaf->runs[i])) return Cursor{leaf, i, *off};
    }
    return std::nullopt;
  }

  // The sums of both counts before the cursor.
  RunMetrics metrics_before(const Cursor& c) const {
    RunMetrics m;
    for (size_t i = 0; i < c.idx && i < c.leaf->count; ++i) c.leaf->runs[i].add_metrics(m);
    if (c.idx < c.leaf->count && c.offset > 0) {
      RunMetrics r = metrics_of(c.leaf->runs[c.idx]);
      if (r.cur) m.cur += c.offset;
      if (r.never_deleted) m.never_deleted += c.offset;
    }
    const Node* child = c.leaf;
    for (const Internal* p = child->parent; p; child = p, p = p->parent) {
      for (size_t i = 0; p->children[i] != child; ++i) m += p->metrics[i];
    }
    return m;
  }
  uint64_t cur_pos(const Cursor& c) const { return metrics_before(c).cur; }
  uint64_t never_deleted_pos(const Cursor& c) const { return metrics_before(c).never_deleted; }

  // Document order of two cursors: negative, zero or positive.
  static int compare(Cursor a, Cursor b) {
    a.roll_forward();
    b.roll_forward();
    if (a.leaf == b.leaf) {
      if (a.idx != b.idx) return a.idx < b.idx ? -1 : 1;
      if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
      return 0;
    }
    // Every leaf sits at the same depth: climb both sides until they share a parent.
    const Node* x = a.leaf;
    const Node* y = b.leaf;
    while (x->parent != y->parent) {
      x = x->parent;
      y = y->parent;
    }
    const Internal* p = x->parent;
    for (size_t i = 0; i < p->count; ++i) {
      if (p->children[i] == x) return -1;
      if (p->children[i] == y) return 1;
    }
    internal_error("Internal consistency error: leaf not under its parent");
  }

  // Inserts `run` at the cursor, splitting the run there and joining neighbours that
  // `can_append`. Leaves the cursor right after the inserted items.
  template <typename N>
  void insert(Cursor& c, T run, N&& notify) {
    SORVANE_CHECK(run.len() > 0, "assertion failed: item.len() > 0");
    Leaf* leaf = c.leaf;
    if (c.idx < leaf->count && c.offset > 0 && c.offset == leaf->runs[c.idx].len()) {
      ++c.idx;
      c.offset = 0;
    }
    const uint64_t n = run.len();
    if (c.idx < leaf->count && c.offset > 0) {
      T& left = leaf->runs[c.idx];
      RunMetrics before = metrics_of(left);
      T rest = left.truncate(c.offset);
      if (left.can_append(run)) {
        left.append(run);
        uint64_t at = left.len();
        propagate(leaf, metrics_of(left) - before);
        notify(static_cast<const T&>(run), leaf);
        T items[1] = {rest};
        // The joined run may move to a new leaf if this one splits.
        auto [l, i] = place(leaf, c.idx + 1, items, 1, c.idx, notify);
        c = Cursor{l, i, at};
        return;
      }
      propagate(leaf, metrics_of(left) - before);
      T items[2] = {run, rest};
      auto [l, i] = place(leaf, c.idx + 1, items, 2, c.idx + 1, notify);
      c = Cursor{l, i, n};
      return;
    }
    // At a run boundary: join the run before (possibly the previous leaf's last one).
    Leaf* pl = leaf;
    size_t pi = c.idx;
    if (pi == 0 && leaf->prev != nullptr) {
      pl = leaf->prev;
      pi = pl->count;
    }
    if (pi > 0 && pl->runs[pi - 1].can_append(run)) {
      T& prev = pl->runs[pi - 1];
      prev.append(run);
      propagate(pl, metrics_of(run));
      notify(static_cast<const T&>(run), pl);
      c = Cursor{pl, pi - 1, prev.len()};
      // The new run may close the gap to the run after it in the same leaf.
      if (pi < pl->count && prev.can_append(pl->runs[pi])) {
        prev.append(pl->runs[pi]);
        for (size_t j = pi; j + 1 < pl->count; ++j) pl->runs[j] = pl->runs[j + 1];
        pl->runs[--pl->count] = T{};
      }
      return;
    }
    if (c.idx < leaf->count && run.can_append(leaf->runs[c.idx])) {
      T& next = leaf->runs[c.idx];
      RunMetrics before = metrics_of(next);
      T joined = run;
      joined.append(next);
      next = joined;
      propagate(leaf, metrics_of(next) - before);
      notify(static_cast<const T&>(run), leaf);
      c = Cursor{leaf, c.idx, n};
      return;
    }
    T items[1] = {run};
    auto [l, i] = place(leaf, c.idx, items, 1, c.idx, notify);
    c = Cursor{l, i, n};
  }

  // Applies `fn (run&)` to up to n items from the cursor, all within the cursor's run,
  // splitting the run around them. Returns how many were changed; the cursor is left at
  // the start of the changed piece, whose run then holds exactly those items.
  template <typename F, typename N>
  uint64_t mutate(Cursor& c, uint64_t n, F&& fn, N&& notify) {
    SORVANE_CHECK(c.roll_forward(), "assertion failed: cursor inside the document");
    Leaf* leaf = c.leaf;
    T& r = leaf->runs[c.idx];
    const uint64_t k = std::min<uint64_t>(n, r.len() - c.offset);
    if (k == 0) return 0;
    RunMetrics before = metrics_of(r);
    if (c.offset == 0 && k == r.len()) {
      fn(r);
      propagate(leaf, metrics_of(r) - before);
      return k;
    }
    if (c.offset == 0) {
      T rest = r.truncate(k);
      fn(r);
      propagate(leaf, metrics_of(r) - before);
      T items[1] = {rest};
      auto [l, i] = place(leaf, c.idx + 1, items, 1, c.idx, notify);
      c = Cursor{l, i, 0};
      return k;
    }
    T mid = r.truncate(c.offset);
    propagate(leaf, metrics_of(r) - before);
    T items[2];
    size_t count = 1;
    if (k < mid.len()) {
      items[1] = mid.truncate(k);
      count = 2;
    }
    fn(mid);
    items[0] = mid;
    auto [l, i] = place(leaf, c.idx + 1, items, count, c.idx + 1, notify);
    c = Cursor{l, i, 0};
    return k;
  }

  // Visits every run in document order with its leaf.
  template <typename F>
  void for_each(F&& fn) const {
    for (Leaf* l = first_leaf(); l; l = l->next) {
      for (size_t i = 0; i < l->count; ++i) fn(static_cast<const T&>(l->runs[i]), l);
    }
  }

 private:
  static RunMetrics leaf_sum(const Leaf* l) {
    RunMetrics m;
    for (size_t i = 0; i < l->count; ++i) l->runs[i].add_metrics(m);
    return m;
  }
  static RunMetrics node_sum(const Node* n) {
    if (n->is_leaf) return leaf_sum(static_cast<const Leaf*>(n));
    auto* in = static_cast<const Internal*>(n);
    RunMetrics m;
    for (size_t i = 0; i < in->count; ++i) m += in->metrics[i];
    return m;
  }
  static size_t index_in_parent(const Node* n) {
    const Internal* p = n->parent;
    size_t i = 0;
    while (p->children[i] != n) ++i;
    return i;
  }
  static void propagate(Node* n, const RunMetrics& delta) {
    for (Internal* p = n->parent; p; n = p, p = p->parent) p->metrics[index_in_parent(n)] += delta;
  }

  static void free_node(Node* n) {
    if (n->is_leaf) {
      delete static_cast<Leaf*>(n);
      return;
    }
    auto* in = static_cast<Internal*>(n);
    for (size_t i = 0; i < in->count; ++i) free_node(in->children[i]);
    delete in;
  }

  // Puts `k` runs into `leaf` before index `idx`, splitting the leaf when full. Returns
  // where the run at index `track` of the combined sequence (old runs with the new ones
  // spliced in at idx) now lives.
  template <typename N>
  std::pair<Leaf*, size_t> place(Leaf* leaf, size_t idx, T* items, size_t k, size_t track,
                                 N&& notify) {
    RunMetrics added;
    for (size_t j = 0; j < k; ++j) items[j].add_metrics(added);
    if (leaf->count + k <= LeafCap) {
      for (size_t j = leaf->count; j > idx; --j) leaf->runs[j - 1 + k] = leaf->runs[j - 1];
      for (size_t j = 0; j < k; ++j) {
        leaf->runs[idx + j] = items[j];
        notify(static_cast<const T&>(leaf->runs[idx + j]), leaf);
      }
      leaf->count += k;
      propagate(leaf, added);
      return {leaf, track};
    }
    const size_t total = leaf->count + k;
    std::array<T, LeafCap + 2> tmp;
    for (size_t j = 0; j < idx; ++j) tmp[j] = leaf->runs[j];
    for (size_t j = 0; j < k; ++j) tmp[idx + j] = items[j];
    for (size_t j = idx; j < leaf->count; ++j) tmp[j + k] = leaf->runs[j];
    const size_t mid = total / 2;
    auto* nl = new Leaf();
    for (size_t j = 0; j < mid; ++j) leaf->runs[j] = tmp[j];
    for (size_t j = mid; j < LeafCap; ++j) leaf->runs[j] = T{};
    leaf->count = mid;
    for (size_t j = mid; j < total; ++j) nl->runs[j - mid] = tmp[j];
    nl->count = total - mid;
    nl->prev = leaf;
    nl->next = leaf->next;
    if (leaf->next) leaf->next->prev = nl;
    leaf->next = nl;
    for (size_t j = idx; j < idx + k && j < mid; ++j) notify(static_cast<const T&>(leaf->runs[j]), leaf);
    for (size_t j = 0; j < nl->count; ++j) notify(static_cast<const T&>(nl->runs[j]), static_cast<Leaf*>(nl));
    insert_after(leaf, nl, leaf_sum(leaf), leaf_sum(nl));
    if (track < mid) return {leaf, track};
    return {nl, track - mid};
  }

  // Puts the new node `nn` right after `old` under old's parent, with both entries' sums
  // given, splitting parents upward as they fill.
  void insert_after(Node* old, Node* nn, RunMetrics m_old, RunMetrics m_new) {
    Internal* p = old->parent;
    if (p == nullptr) {
      auto* r = new Internal();
      r->count = 2;
      r->children[0] = old;
      r->children[1] = nn;
      r->metrics[0] = m_old;
      r->metrics[1] = m_new;
      old->parent = r;
      nn->parent = r;
      root_ = r;
      return;
    }
    const size_t i = index_in_parent(old);
    if (p->count < NodeCap) {
      RunMetrics delta = m_old + m_new - p->metrics[i];
      for (size_t j = p->count; j > i + 1; --j) {
        p->children[j] = p->children[j - 1];
        p->metrics[j] = p->metrics[j - 1];
      }
      p->children[i + 1] = nn;
      p->metrics[i] = m_old;
      p->metrics[i + 1] = m_new;
      nn->parent = p;
      ++p->count;
      propagate(p, delta);
      return;
    }
    std::array<Node*, NodeCap + 1> ch;
    std::array<RunMetrics, NodeCap + 1> ms;
    for (size_t j = 0, o = 0; j < p->count; ++j) {
      ch[o] = p->children[j];
      ms[o] = j == i ? m_old : p->metrics[j];
      ++o;
      if (j == i) {
        ch[o] = nn;
        ms[o] = m_new;
        ++o;
      }
    }
    const size_t total = NodeCap + 1;
    const size_t mid = total / 2;
    auto* np = new Internal();
    for (size_t j = 0; j < mid; ++j) {
      p->children[j] = ch[j];
      p->metrics[j] = ms[j];
      ch[j]->parent = p;
    }
    for (size_t j = mid; j < NodeCap; ++j) {
      p->children[j] = nullptr;
      p->metrics[j] = RunMetrics{};
    }
    p->count = mid;
    for (size_t j = mid; j < total; ++j) {
      np->children[j - mid] = ch[j];
      np->metrics[j - mid] = ms[j];
      ch[j]->parent = np;
    }
    np->count = total - mid;
    insert_after(p, np, node_sum(p), node_sum(np));
  }

  Node* root_;
};

}  // namespace sorvane
