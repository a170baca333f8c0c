/*
 * Joins and cuts operation runs while keeping two measures in step: loc counts characters,
 * content_pos counts bytes. Joining relies on can_append having held beforehand; cutting goes
 * through truncate, which uses text_offset to turn a character count into bytes.
 */
#include "list/internal_op.hpp"

#include <algorithm>

#include "rope/utf8.hpp"

namespace sorvane {

bool OpRun::can_append(const OpRun& next) const {
  if (kind != next.kind) return false;
  if (content_pos.has_value() != next.content_pos.has_value()) return false;
  if (content_pos && next.content_pos->start != content_pos->end) return false;
  return loc.can_append(next.loc, kind);
}

void OpRun::append(const OpRun& next) {
  loc.append(next.loc, kind);
  // Reads next.content_pos unchecked: can_append has established that both runs have content or
  // neither does.
  if (content_pos) content_pos->end = next.content_pos->end;
}

void OpRun::prepend(const OpRun& prev) {
  OpRun joined = prev;
  joined.append(*this);
  *this = joined;
}

OpRun OpRun::truncate(uint64_t at, std::string_view text) {
  SORVANE_CHECK(at > 0 && at < len(), "assertion failed: offset < self.len()");
  // The cut in the text is found while the run still has its whole length.
  uint64_t cut = 0;
  if (content_pos) {
    SORVANE_CHECK(text.size() == content_pos->len(), "assertion failed: run text matches content_pos");
    // For "aéb" stored at bytes 10..14, at = 2 gives offset 3, so the cut is 13 and the pieces are
    // 10..13 and 13..14.
    cut = content_pos->start + text_offset(at, text);
  }
  OpRun rest{std::nullopt, loc.truncate(at, kind), kind};
  if (content_pos) {
    rest.content_pos = Span{cut, content_pos->end};
    content_pos->end = cut;
  }
  return rest;
}

size_t OpRun::text_offset(uint64_t chars, std::string_view text) const {
  const uint64_t n = len();
  if (text.size() == n) return static_cast<size_t>(std::min<uint64_t>(chars, text.size()));
  // A run grows as one types on, and is mostly cut near its end: count from the nearer end.
  if (chars > n / 2 && chars <= n) return utf8::byte_offset_from_end(text, static_cast<size_t>(n - chars));
  return utf8::byte_offset(text, chars);
}

OpRun OpRun::truncate_keeping_right(uint64_t at, std::string_view text) {
  // truncate leaves the front in the object it is called on, so it runs on a copy and the rest
  // replaces this run.
  OpRun first = *this;
  *this = first.truncate(at, text);
  return first;
}

TextOp TextOp::new_insert(uint64_t pos, std::string_view text) {
  // The span counts characters, so "é" at 5 covers 5..6 despite its two bytes.
  uint64_t n = utf8::count_chars(text);
  return TextOp{std::string(text), DirectedSpan{pos, pos + n, true}, OpKind::Insert};
}

TextOp TextOp::new_delete(uint64_t start, uint64_t end) {
  return TextOp{std::nullopt, DirectedSpan{start, end, true}, OpKind::Delete};
}

TextOp TextOp::from_run(const OpRun& run, std::optional<std::string_view> content) {
  TextOp op{std::nullopt, run.loc, run.kind};
  if (content) op.content = std::string(*content);
  return op;
}

}  // namespace sorvane
