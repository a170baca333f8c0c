#pragma once
// OpLog: the replicated record of every character insertion and deletion one replica
// knows, from any agent.
//
// Contract: the log numbers each operation with a Time, 0..len() without gaps, in the
// order it learns them. `agent_assignment`, `op_runs` and `history.runs` each cover
// 0..len() exactly once, in order; every (agent, seq) maps to at most one Time and back;
// an agent's seq table is sorted and may have gaps (operations not yet received);
// `version` names exactly the Times 0..len(). The log only grows, except that a failed
// patch merge cuts it back to its state before the merge.
//
// The tables are public so the patch reader can append to them; a failed merge is undone
// with `checkpoint` and `restore`. Agent rows are added and removed only through
// `intern_agent` and `truncate_agents`, which keep the name index in step. Lookups that require a known Time or agent are
// engine invariants (`internal_error`); ids that come from outside are resolved with
// `remote_to_time`, which reports failures as `RemoteIdError`.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontier.hpp"
#include "history.hpp"
#include "list/internal_op.hpp"
#include "list/op_iter.hpp"
#include "list/types.hpp"
#include "remotespan.hpp"
#include "result.hpp"
#include "rle/rle_vec.hpp"

namespace sorvane {

class Branch;
struct MergeError;

struct AgentEntry {
  RleVec<SeqRun> seq_to_time;
  std::string name;  // UTF-8; this system uses the user's UUID in hyphenated form

  // One past the highest sequence number held, or 0.
  uint64_t next_seq() const { return seq_to_time.end_key(); }
};

// Why a name cannot become an agent.
enum class AgentNameError : uint8_t { InvalidUtf8 };

class OpLog {
 public:
  OpLog() = default;

  std::optional<std::string> doc_id;
  RleVec<AssignmentRun> agent_assignment;
  std::string inserted_text;
  std::string deleted_text;
  RleVec<KeyedOpRun> op_runs;
  History history;
  Frontier version;  // includes every known operation

  // ---- agents ----

  // The id of `name`, adding an agent row for a new name ("ROOT" is ROOT_AGENT and adds
  // nothing). Ids number agents in order of first interning. A name that is not valid
  // UTF-8 is refused and changes nothing.
  Result<AgentId, AgentNameError> intern_agent(std::string_view name);
  // The same lookup without adding.
  std::optional<AgentId> find_agent(std::string_view name) const;
  // "ROOT" for ROOT_AGENT, else the row's name; the id must be in the table.
  std::string_view agent_name(AgentId agent) const;
  const std::vector<AgentEntry>& agents() const { return agents_; }
  size_t num_agents() const { return agents_.size(); }
  // The row of a known agent, for its seq table.
  AgentEntry& agent_mut(AgentId agent);
  // Removes the agents from `count` on.
  void truncate_agents(size_t count);

  // ---- Times and remote ids ----

  // The number of Times known, which is also the next Time to assign.
  Time len() const { return agent_assignment.end_key(); }
  bool is_empty() const { return len() == 0; }
  // (agent, seq) of a Time below len(); ROOT_TIME gives (ROOT_AGENT, 0).
  AgentSeq time_to_agent_seq(Time time) const;
  // The Time of (agent, seq); ROOT_AGENT gives ROOT_TIME; none when not held. `agent`
  // must be in the table.
  std::optional<Time> agent_seq_to_time(AgentId agent, uint64_t seq) const;
  // The same for an id from outside: an agent not in the table is UnknownAgent, a
  // sequence number this log does not hold is SeqInFuture.
  Result<Time, RemoteIdError> remote_to_time(AgentId agent, uint64_t seq) const;
  Result<Time, RemoteIdError> remote_to_time(std::string_view agent_name, uint64_t seq) const;
  // The Times time..end clipped to the one agent run holding `time`.
  RemoteSpan remote_span_of(Time time, Time end) const;
  // Records that the Times time..time+len(span) are span.agent's operations span.seq.
  void assign_agent_span(Time time, RemoteSpan span);
  // Gives the Times first..next the agent's next sequence numbers.
  void assign_next_seqs(AgentId agent, Time first, Time next);

  // ---- operations and content ----

  // Appends the run at `time` (the first Time op_runs does not cover); `content` is its
  // text, kept in the buffer of its kind.
  void push_op(Time time, DirectedSpan loc, OpKind kind, std::optional<std::string_view> content);
  // Bytes span.start..span.end of the text buffer of `kind`.
  std::string_view content_slice(OpKind kind, Span span) const;
  // The text of a run, or none when the log does not know it.
  std::optional<std::string_view> op_content(const OpRun& run) const;
  // The operations of the Times start..end.
  OpIter iter_range(Time start, Time end) const { return OpIter(*this, start, end); }

  // ---- versions ----

  Frontier cloned_version() const { return version; }
  // The frontier of the union of two versions of this log.
  Frontier version_union(const Frontier& a, const Frontier& b) const;
  // A branch holding the text at `version` (list/list.hpp).
  Result<Branch, MergeError> branch_at(const Frontier& version) const;

  // ---- checkpoints ----

  // What appending to the log may change, as it was when taken.
  struct Checkpoint {
    Time len;
    std::optional<std::string> doc_id;
    Frontier version;
    std::size_t agents;
    std::size_t inserted_bytes;
    std::size_t deleted_bytes;
    std::optional<KeyedOpRun> last_op;  // a join may have changed its direction flag
  };
  Checkpoint checkpoint() const;
  // Cuts the log back to exactly its state at `checkpoint`, taken on this log with
  // nothing but appends since (a failed patch merge).
  void restore(Checkpoint checkpoint);

 private:
  void assign(Time time, AgentId agent, uint64_t seq, uint64_t n);

  std::vector<AgentEntry> agents_;
  absl::flat_hash_map<std::string, AgentId> agent_index_;
};

}  // namespace sorvane
