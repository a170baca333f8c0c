#pragma once
// Operation runs as the log stores them, and operations carrying their own text as they
// are handed in and out.
//
// Contract: an `OpRun` covers len() characters and as many consecutive Times; its
// `content_pos`, when present, is the byte range of its text in the log's buffer for its
// kind. Cutting a run with text needs that text (`truncate(at, text)`), since the cut
// falls on a character boundary, never inside a UTF-8 sequence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "list/types.hpp"

namespace sorvane {

struct OpRun {
  std::optional<Span> content_pos;  // bytes in the inserted or deleted text; none if unknown
  DirectedSpan loc;                 // positions in the document at the operation's parents
  OpKind kind = OpKind::Insert;

  uint64_t len() const { return loc.len(); }

  // Whether `next`, whose Time follows ours, continues this run (see DirectedSpan).
  bool can_append(const OpRun& next) const;
  void append(const OpRun& next);
  // Joins `prev`, whose Time precedes ours, in front of this run.
  void prepend(const OpRun& prev);

  // Keeps the first `at` characters and returns the rest. `text` must be this run's text
  // when it has content (OpLog::op_content); it is ignored otherwise.
  OpRun truncate(uint64_t at, std::string_view text = {});
  // The byte offset of character `chars` in `text`, the run's own text. Text of as many
  // bytes as characters is ASCII and needs no walk: runs of typing are long, and walking
  // them for every cut made each cut cost the run's length.
  size_t text_offset(uint64_t chars, std::string_view text) const;
  // Keeps the rest and returns the first `at` characters.
  OpRun truncate_keeping_right(uint64_t at, std::string_view text = {});

  friend bool operator==(const OpRun&, const OpRun&) = default;
};

// An OpRun keyed by the Time of its first character, as `OpLog::op_runs` holds it.
struct KeyedOpRun {
  Time time = 0;
  OpRun op;

  uint64_t key() const { return time; }
  uint64_t len() const { return op.len(); }
  bool can_append(const KeyedOpRun& next) const {
    return next.time == time + len() && op.can_append(next.op);
  }
  void append(const KeyedOpRun& next) { op.append(next.op); }
  KeyedOpRun truncate(uint64_t at, std::string_view text = {}) {
    return KeyedOpRun{time + at, op.truncate(at, text)};
  }
  friend bool operator==(const KeyedOpRun&, const KeyedOpRun&) = default;
};

struct TextOp {
  std::optional<std::string> content;  // UTF-8
  DirectedSpan loc;
  OpKind kind = OpKind::Insert;

  uint64_t len() const { return loc.len(); }

  // An insert of `text` at `pos`, forward over as many characters as `text` has.
  static TextOp new_insert(uint64_t pos, std::string_view text);
  // A forward delete of start..end, without content.
  static TextOp new_delete(uint64_t start, uint64_t end);
  static TextOp from_run(const OpRun& run, std::optional<std::string_view> content);
  std::optional<std::string_view> content_str() const {
    if (!content) return std::nullopt;
    return std::string_view(*content);
  }
  friend bool operator==(const TextOp&, const TextOp&) = default;
};

}  // namespace sorvane
