/*
 * Edits the text by one recursive descent from the root, repairing nodes on the way back up. An
 * insert that overfills a node passes the surplus siblings to its caller, and a surplus at the
 * root adds a level. A removal drops covered subtrees whole, cuts those at the ends of the range,
 * then joins or evens out children left too small. Height changes only at the root, so all leaves
 * sit at one depth. Descents trust the counts in each Child, so a change to a node must reach its
 * own counts and those of its ancestors.
 */
#include "rope/rope.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "rope/utf8.hpp"

namespace sorvane {
namespace {

// Leaves hold up to kMaxLeaf bytes; a leaf below kMinLeaf joins a neighbour. Inner nodes
// hold kMinKids..kMaxKids children. Split pieces start around half full, so an edit
// rarely restructures more than one node per level.
constexpr std::size_t kMaxLeaf = 512;
constexpr std::size_t kMinLeaf = 128;
constexpr std::size_t kMaxKids = 16;
constexpr std::size_t kMinKids = 4;

}  // namespace

struct Rope::Node {
  bool leaf = true;
  std::string text;         // leaf only
  std::vector<Child> kids;  // inner node only
};

namespace {

// Byte offset of character `pos` inside a leaf; all-ASCII leaves need no scan.
std::size_t leaf_offset(const std::string& text, std::size_t chars, std::size_t pos) {
  // Needs pos <= chars, because an all-ASCII leaf returns it unchecked. In "aé", 2 characters in 3
  // bytes, position 2 goes through the scan and gives 3.
  if (chars == text.size()) return pos;
  return utf8::byte_offset(text, pos);
}

}  // namespace

// An empty rope still owns an empty leaf; the other methods dereference root_.node without a null
// check.
Rope::Rope() { root_.node = std::make_unique<Node>(); }

Rope::Rope(std::string_view utf8) : Rope() { insert(0, utf8); }

Rope::Rope(const Rope& other) : root_(clone(other.root_)) {}

Rope& Rope::operator=(const Rope& other) {
  if (this != &other) root_ = clone(other.root_);
  return *this;
}

// Starting from an empty rope and swapping leaves `other` with a real leaf; moving root_ alone
// would leave it a null node.
Rope::Rope(Rope&& other) noexcept : Rope() { std::swap(root_, other.root_); }

Rope& Rope::operator=(Rope&& other) noexcept {
  std::swap(root_, other.root_);
  return *this;
}

Rope::~Rope() = default;

Rope::Child Rope::clone(const Child& c) {
  Child out{c.chars, c.bytes, std::make_unique<Node>()};
  out.node->leaf = c.node->leaf;
  out.node->text = c.node->text;
  out.node->kids.reserve(c.node->kids.size());
  for (const Child& k : c.node->kids) out.node->kids.push_back(clone(k));
  return out;
}

void Rope::insert(std::size_t pos, std::string_view utf8) {
  const auto chars = utf8::checked_count(utf8);
  if (!chars) throw std::invalid_argument("text is not valid UTF-8");
  if (*chars == 0) return;
  // Clamping keeps the position within the last child on every level of the descent, which
  // insert_into does not check.
  insert_checked(std::min(pos, root_.chars), utf8, *chars);
}

void Rope::insert_checked(std::size_t pos, std::string_view text, std::size_t chars) {
  std::vector<Child> overflow;
  insert_into(root_, pos, text, chars, overflow);
  // The root split: grow the tree by one level, as often as the new root itself overflows.
  while (!overflow.empty()) {
    std::vector<Child> kids;
    kids.reserve(overflow.size() + 1);
    kids.push_back(std::move(root_));
    std::move(overflow.begin(), overflow.end(), std::back_inserter(kids));
    overflow.clear();
    // Moving root_ away nulled its node but left its old counts, which the sums below would
    // otherwise start from.
    root_ = Child{};
    // A paste of 20000 ASCII bytes into an empty rope makes 40 leaves of 500. They are grouped
    // here as 13, 13 and 14, and the next round puts those three nodes under one root.
    if (kids.size() > kMaxKids) {
      std::vector<Child> pieces;
      split_kids(std::move(kids), pieces);
      root_ = std::move(pieces.front());
      std::move(pieces.begin() + 1, pieces.end(), std::back_inserter(overflow));
    } else {
      root_.node = std::make_unique<Node>();
      root_.node->leaf = false;
      for (const Child& k : kids) {
        root_.chars += k.chars;
        root_.bytes += k.bytes;
      }
      root_.node->kids = std::move(kids);
    }
  }
}

// Leaves the leftmost piece in `c` and hands further pieces of the same level to `overflow` in
// text order; the caller must place them directly after `c`. Needs pos <= c.chars.
void Rope::insert_into(Child& c, std::size_t pos, std::string_view text, std::size_t chars,
                       std::vector<Child>& overflow) {
  Node& n = *c.node;
  if (n.leaf) {
    const std::size_t off = leaf_offset(n.text, c.chars, pos);
    if (c.bytes + text.size() <= kMaxLeaf) {
      n.text.insert(off, text);
      c.chars += chars;
      c.bytes += text.size();
      return;
    }
    std::string all;
    all.reserve(c.bytes + text.size());
    all.append(n.text, 0, off).append(text).append(n.text, off);
    std::vector<Child> pieces;
    split_leaf_text(std::move(all), pieces);
    // This frees the node `n` refers to, so nothing may touch `n` from here on.
    c = std::move(pieces.front());
    std::move(pieces.begin() + 1, pieces.end(), std::back_inserter(overflow));
    return;
  }

  // At a boundary between two children, the left one takes the text: appending at the
  // end of a leaf is the common case of typing.
  std::size_t i = 0;
  while (i + 1 < n.kids.size() && pos > n.kids[i].chars) pos -= n.kids[i++].chars;
  std::vector<Child> below;
  insert_into(n.kids[i], pos, text, chars, below);
  // Right even when the child split, since its pieces stay under `c`; if `c` splits too,
  // split_kids counts its pieces afresh.
  c.chars += chars;
  c.bytes += text.size();
  if (below.empty()) return;
  n.kids.insert(n.kids.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  if (n.kids.size() <= kMaxKids) return;
  std::vector<Child> pieces;
  split_kids(std::move(n.kids), pieces);
  c = std::move(pieces.front());
  std::move(pieces.begin() + 1, pieces.end(), std::back_inserter(overflow));
}

void Rope::split_leaf_text(std::string&& s, std::vector<Child>& out) {
  const std::size_t pieces = (s.size() + kMaxLeaf - 1) / kMaxLeaf;
  if (pieces <= 1) {
    Child c{utf8::count_chars(s), s.size(), std::make_unique<Node>()};
    c.node->text = std::move(s);
    out.push_back(std::move(c));
    return;
  }
  const std::size_t target = s.size() / pieces;
  std::size_t from = 0;
  for (std::size_t k = 1; k <= pieces; ++k) {
    // A cut inside a character moves forward to its end, and the last piece takes the remainder:
    // 1025 ASCII bytes have a target of 341 and give 341, 341 and 343.
    std::size_t to = k == pieces ? s.size() : std::max(from, k * target);
    while (to < s.size() && utf8::is_continuation(s[to])) ++to;
    if (to == from) continue;
    std::string_view piece(s.data() + from, to - from);
    Child c{utf8::count_chars(piece), piece.size(), std::make_unique<Node>()};
    c.node->text.assign(piece);
    out.push_back(std::move(c));
    from = to;
  }
}

void Rope::split_kids(std::vector<Child>&& kids, std::vector<Child>& out) {
  const std::size_t pieces = (kids.size() + kMaxKids - 1) / kMaxKids;
  const std::size_t n = kids.size();
  std::size_t from = 0;
  for (std::size_t k = 1; k <= pieces; ++k) {
    // Cuts computed from the total keep the pieces within one child of each other: 17 children
    // give 8 and 9.
    const std::size_t to = n * k / pieces;
    Child c{0, 0, std::make_unique<Node>()};
    c.node->leaf = false;
    c.node->kids.reserve(kMaxKids);
    for (std::size_t j = from; j < to; ++j) {
      c.chars += kids[j].chars;
      c.bytes += kids[j].bytes;
      c.node->kids.push_back(std::move(kids[j]));
    }
    out.push_back(std::move(c));
    from = to;
  }
}

void Rope::remove(std::size_t start, std::size_t end) {
  end = std::min(end, root_.chars);
  if (start >= end) return;
  // Handled apart because remove_from must not get the whole tree: with an inner root it would
  // erase every child and leave a node without any.
  if (start == 0 && end == root_.chars) {
    root_ = Child{0, 0, std::make_unique<Node>()};
    return;
  }
  remove_from(root_, start, end);
  while (!root_.node->leaf && root_.node->kids.size() == 1) {
    Child only = std::move(root_.node->kids.front());
    root_ = std::move(only);
  }
}

// Removes start..end (0 <= start < end <= c.chars, not the whole of c) and returns the
// number of bytes removed.
std::size_t Rope::remove_from(Child& c, std::size_t start, std::size_t end) {
  Node& n = *c.node;
  std::size_t removed = 0;
  if (n.leaf) {
    const std::size_t b0 = leaf_offset(n.text, c.chars, start);
    // The scan for the end starts at b0, not at the front. Removing 1..2 from "aéb" gives b0 = 1
    // and b1 = 3, so two bytes go.
    const std::size_t b1 =
        c.chars == c.bytes ? end : b0 + utf8::byte_offset(std::string_view(n.text).substr(b0),
                                                          end - start);
    n.text.erase(b0, b1 - b0);
    removed = b1 - b0;
  } else {
    // `off` counts the characters before child i as they stood before the removal, so below it
    // moves on by the old size even when a child is erased and `i` stays.
    std::size_t i = 0, off = 0;
    while (off + n.kids[i].chars <= start) off += n.kids[i++].chars;
    const std::size_t first = i;
    while (i < n.kids.size() && off < end) {
      Child& k = n.kids[i];
      // Saved now: the recursive call lowers k.chars, and after an erase `k` no longer refers to
      // this child.
      const std::size_t kc = k.chars;
      // The range in the child's own positions. For 50..220 over three children of 100, the first
      // loses 50..100, the second goes whole and the third loses 0..20.
      const std::size_t lo = std::max(start, off) - off;
      const std::size_t hi = std::min(end, off + kc) - off;
      if (lo == 0 && hi == kc) {
        removed += k.bytes;
        n.kids.erase(n.kids.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        removed += remove_from(k, lo, hi);
        ++i;
      }
      off += kc;
    }
    // Only the children at the two ends of the range were cut and may be too small now.
    fix_underflow(n, first + 1);
    fix_underflow(n, first);
  }
  c.chars -= end - start;
  c.bytes -= removed;
  return removed;
}

bool Rope::underfull(const Child& c) {
  return c.node->leaf ? c.bytes < kMinLeaf : c.node->kids.size() < kMinKids;
}

// Prefers the right neighbour; the last child pairs with its left one and `i` follows it. A lone
// child has no partner and stays as it is, but `n` is then below kMinKids itself, so its parent's
// pass takes it up, or remove drops it if it is the root.
void Rope::fix_underflow(Node& n, std::size_t i) {
  // A join leaves one child fewer and a share leaves neither child too small, so this ends.
  while (i < n.kids.size() && n.kids.size() > 1 && underfull(n.kids[i])) {
    if (i + 1 < n.kids.size()) {
      merge_pair(n, i);
    } else {
      merge_pair(n, i - 1);
      --i;
    }
  }
}

// Joins children i and i + 1 into one, or shares their contents evenly between the two
// when one would be too big.
void Rope::merge_pair(Node& n, std::size_t i) {
  Child& l = n.kids[i];
  Child& r = n.kids[i + 1];
  std::vector<Child> pieces;
  // One test serves both, as siblings are at the same depth and so of the same kind.
  if (l.node->leaf) {
    if (l.bytes + r.bytes <= kMaxLeaf) {
      l.node->text += r.node->text;
      l.chars += r.chars;
      l.bytes += r.bytes;
      n.kids.erase(n.kids.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return;
    }
    std::string all = std::move(l.node->text);
    all += r.node->text;
    std::size_t mid = all.size() / 2;
    while (mid < all.size() && utf8::is_continuation(all[mid])) ++mid;
    r.node->text.assign(all, mid);
    all.resize(mid);
    l.node->text = std::move(all);
    l.chars = utf8::count_chars(l.node->text);
    l.bytes = l.node->text.size();
    r.chars = utf8::count_chars(r.node->text);
    r.bytes = r.node->text.size();
    return;
  }
  std::vector<Child> kids = std::move(l.node->kids);
  std::move(r.node->kids.begin(), r.node->kids.end(), std::back_inserter(kids));
  if (kids.size() <= kMaxKids) {
    l.node->kids = std::move(kids);
    l.chars += r.chars;
    l.bytes += r.bytes;
    n.kids.erase(n.kids.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return;
  }
  split_kids(std::move(kids), pieces);  // exactly two pieces, since kids <= 2 * kMaxKids
  l = std::move(pieces[0]);
  r = std::move(pieces[1]);
}

std::string Rope::to_string() const {
  std::string out;
  out.reserve(root_.bytes);
  auto it = chunks();
  while (auto chunk = it.next()) out.append(*chunk);
  return out;
}

Rope::ChunkIter::ChunkIter(const Rope& rope) { stack_.emplace_back(rope.root_.node.get(), 0); }

std::optional<std::string_view> Rope::ChunkIter::next() {
  while (!stack_.empty()) {
    // `node` and `index` refer into the stack, so the leaf pointer is copied before pop_back and
    // the index advanced before emplace_back, which may move the storage.
    auto& [node, index] = stack_.back();
    if (node->leaf) {
      const Node* leaf = node;
      stack_.pop_back();
      if (!leaf->text.empty()) return std::string_view(leaf->text);
      continue;
    }
    if (index == node->kids.size()) {
      stack_.pop_back();
      continue;
    }
    const Node* kid = node->kids[index++].node.get();
    stack_.emplace_back(kid, 0);
  }
  return std::nullopt;
}

}  // namespace sorvane
