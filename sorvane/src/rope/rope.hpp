#pragma once
// Text stored as UTF-8 and addressed by character position (a character is one Unicode
// scalar value). A B-tree of leaf chunks of a few hundred bytes; inner nodes keep the
// character and byte counts of every child, so finding a position, inserting and removing
// cost O(log n) in the text length.
//
// Positions are clamped rather than refused: an insert beyond the end appends, a removal
// reaching past the end stops there, and a removal whose start is not below its end does
// nothing. Inserted text must be well-formed UTF-8; anything else is refused with
// std::invalid_argument and the rope is left as it was.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane {

class Rope {
  struct Node;

 public:
  Rope();
  explicit Rope(std::string_view utf8);
  Rope(const Rope& other);
  Rope& operator=(const Rope& other);
  Rope(Rope&& other) noexcept;
  Rope& operator=(Rope&& other) noexcept;
  ~Rope();

  std::size_t len_chars() const { return root_.chars; }
  std::size_t len_bytes() const { return root_.bytes; }
  bool empty() const { return root_.chars == 0; }

  // Inserts `utf8` before character `pos` (at the end when pos >= len_chars()).
  void insert(std::size_t pos, std::string_view utf8);
  // Removes the characters start..end.
  void remove(std::size_t start, std::size_t end);

  std::string to_string() const;

  // Walks the text front to back, one leaf chunk at a time; chunks are never empty. The
  // rope must not change while an iterator is in use.
  class ChunkIter {
   public:
    std::optional<std::string_view> next();

   private:
    friend class Rope;
    explicit ChunkIter(const Rope& rope);
    std::vector<std::pair<const Node*, std::size_t>> stack_;  // node, next child
  };
  ChunkIter chunks() const { return ChunkIter(*this); }

 private:
  // A subtree with its counts, kept by the parent so that a descent reads them in place.
  struct Child {
    std::size_t chars = 0;
    std::size_t bytes = 0;
    std::unique_ptr<Node> node;
  };

  void insert_checked(std::size_t pos, std::string_view utf8, std::size_t chars);
  static void insert_into(Child& c, std::size_t pos, std::string_view text, std::size_t chars,
                          std::vector<Child>& overflow);
  static std::size_t remove_from(Child& c, std::size_t start, std::size_t end);
  static void fix_underflow(Node& n, std::size_t i);
  static void merge_pair(Node& n, std::size_t i);
  static bool underfull(const Child& c);
  static void split_leaf_text(std::string&& s, std::vector<Child>& out);
  static void split_kids(std::vector<Child>&& kids, std::vector<Child>& out);
  static Child clone(const Child& c);

  Child root_;
};

}  // namespace sorvane
