#pragma once
// Remote ids: an operation is named on every replica by (agent name, sequence number);
// locally by its Time. These are the rows that map one to the other in both directions.
//
// Contract: `SeqRun` maps seq..seq+len of one agent to time.start..time.end and is keyed by
// seq; `AssignmentRun` maps time..time+len to (agent, span.seq) and is keyed by time. Both
// follow the run contract (rle/run.hpp), joining when Times and seqs both continue.

#include <cstdint>
#include <string_view>

#include "list/types.hpp"

namespace sorvane {

// One operation of one agent: (agent, seq).
struct AgentSeq {
  AgentId agent = ROOT_AGENT;
  uint64_t seq = 0;
  friend bool operator==(const AgentSeq&, const AgentSeq&) = default;
};

// A run of one agent's operations.
struct RemoteSpan {
  Span seq;
  AgentId agent = ROOT_AGENT;

  uint64_t len() const { return seq.len(); }
  AgentSeq at_offset(uint64_t offset) const {
    SORVANE_CHECK(offset < len(), "assertion failed: offset < self.len()");
    return {agent, seq.start + offset};
  }
  friend bool operator==(const RemoteSpan&, const RemoteSpan&) = default;
};

// Why a remote id could not be turned into a Time.
enum class RemoteIdError : uint8_t {
  UnknownAgent,  // no agent of that name is known
  SeqInFuture,   // the agent is known, but this log holds no such sequence number
};

// The variant name, as debug texts show it.
constexpr std::string_view to_string(RemoteIdError e) {
  return e == RemoteIdError::UnknownAgent ? "UnknownAgent" : "SeqInFuture";
}

// Row of an agent's seq -> Time table.
struct SeqRun {
  Span time;
  uint64_t seq = 0;

  uint64_t key() const { return seq; }
  uint64_t len() const { return time.len(); }
  SeqRun truncate(uint64_t at) {
    SeqRun rest{time.truncate(at), seq + at};
    return rest;
  }
  bool can_append(const SeqRun& next) const {
    return next.time.start == time.end && next.seq == seq + len();
  }
  void append(const SeqRun& next) { time.end = next.time.end; }
  friend bool operator==(const SeqRun&, const SeqRun&) = default;
};

// Row of the log's Time -> (agent, seq) table.
struct AssignmentRun {
  Time time = 0;
  RemoteSpan span;

  uint64_t key() const { return time; }
  uint64_t len() const { return span.len(); }
  AssignmentRun truncate(uint64_t at) {
    SORVANE_CHECK(at < len(), "assertion failed: offset < self.len()");
    AssignmentRun rest{time + at, RemoteSpan{span.seq.truncate(at), span.agent}};
    return rest;
  }
  bool can_append(const AssignmentRun& next) const {
    return next.time == time + len() && next.span.seq.start == span.seq.end &&
           next.span.agent == span.agent;
  }
  void append(const AssignmentRun& next) { span.seq.end = next.span.seq.end; }
  friend bool operator==(const AssignmentRun&, const AssignmentRun&) = default;
};

}  // namespace sorvane
