#pragma once
// The value types every part of the text engine shares: local version numbers (`Time`),
// half-open spans, agent ids, operation kinds, directed position spans, and the one way
// the engine reports a broken internal invariant.
//
// Contract: a `Time` numbers one character operation of one log, from 0 upward without
// gaps; ROOT_TIME (all ones) names the empty document before any operation and doubles as
// the origin that stands for the start or the end of the document. ROOT_AGENT owns
// ROOT_TIME and never has a row in an agent table.
//
// Preconditions that the engine's own callers guarantee are checked with
// `internal_error`: it throws `InternalError`, which means the engine itself is wrong and
// the replica that raised it must be dropped, never repaired. Conditions that outside
// input can reach are reported as values instead (see the error types beside each API).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane {

using Time = uint64_t;
inline constexpr Time ROOT_TIME = ~Time{0};

using AgentId = uint32_t;
inline constexpr AgentId ROOT_AGENT = 0xFFFFFFFFu;
inline constexpr std::string_view ROOT_AGENT_NAME = "ROOT";

enum class OpKind : uint8_t { Insert = 0, Delete = 1 };

class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Reports a broken engine invariant (see above). Never returns.
[[noreturn]] inline void internal_error(std::string_view msg) {
  throw InternalError(std::string(msg));
}

#define SORVANE_CHECK(cond, msg)                  \
  do {                                            \
    if (!(cond)) ::sorvane::internal_error(msg);  \
  } while (0)

// Half-open range start..end of Times, sequence numbers, positions or byte offsets.
// It follows the run contract, so spans of consecutive values join.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  constexpr uint64_t len() const { return end - start; }
  constexpr bool is_empty() const { return start == end; }
  constexpr bool contains(uint64_t v) const { return start <= v && v < end; }
  constexpr uint64_t last() const { return end - 1; }
  constexpr uint64_t key() const { return start; }

  // Keeps the first `at` values and returns the rest.
  Span truncate(uint64_t at) {
    Span rest{start + at, end};
    end = start + at;
    return rest;
  }
  constexpr bool can_append(const Span& next) const { return next.start == end; }
  void append(const Span& next) { end = next.end; }

  friend constexpr bool operator==(const Span&, const Span&) = default;
};

// Document positions start..end of a run of character operations. A forward run applies
// left to right; a backward one right to left (repeated backspace). A run of length 1
// counts as both when runs are joined.
//
// Reading a run by kind:
//   insert (always forward): characters inserted at start, start+1, ..., end-1;
//   forward delete s..e: e-s deletions, each at s (the Delete key held at one place);
//   backward delete s..e: deletions at e-1, e-2, ..., s.
struct DirectedSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  bool fwd = true;

  constexpr uint64_t len() const { return end - start; }
  constexpr Span span() const { return {start, end}; }
  constexpr bool fwd_or_single() const { return fwd || end - start == 1; }
  constexpr bool back_or_single() const { return !fwd || end - start == 1; }

  // Whether `next`, applied right after this run, continues it as one run of `kind`.
  constexpr bool can_append(const DirectedSpan& next, OpKind kind) const {
    if (kind == OpKind::Insert) return fwd_or_single() && next.fwd_or_single() && next.start == end;
    if (fwd_or_single() && next.fwd_or_single() && next.start == start) return true;
    return back_or_single() && next.back_or_single() && next.end == start;
  }
  // Joins `next` (which `can_append` allows) onto this run.
  void append(const DirectedSpan& next, OpKind kind) {
    fwd = next.start >= start && (next.start != start || kind == OpKind::Delete);
    if (kind == OpKind::Insert || next.start >= start) {
      end += next.len();
    } else {
      start = next.start;
    }
  }
  // Joins `prev` (which precedes this run in application order) in front of it.
  void prepend(DirectedSpan prev, OpKind kind) {
    prev.append(*this, kind);
    *this = prev;
  }
  // Keeps the first `at` operations in application order and returns the rest, which
  // keeps the direction.
  DirectedSpan truncate(uint64_t at, OpKind kind) {
    DirectedSpan rest{start, end, fwd};
    if (kind == OpKind::Insert) {
      rest.start = start + at;
      end = start + at;
    } else if (fwd) {
      rest.end = end - at;
      end = start + at;
    } else {
      rest.end = end - at;
      start = end - at;
    }
    return rest;
  }
  // Keeps the operations from `at` on and returns the first `at`.
  DirectedSpan truncate_keeping_right(uint64_t at, OpKind kind) {
    DirectedSpan first = *this;
    *this = first.truncate(at, kind);
    return first;
  }

  friend constexpr bool operator==(const DirectedSpan&, const DirectedSpan&) = default;
};

}  // namespace sorvane
