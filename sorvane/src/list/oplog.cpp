/*
 * Maintains the log's tables and answers lookups between Times, agent sequence numbers and
 * operation text. Appending goes through assign, which writes both directions of the id mapping,
 * and push_op, which stores a run and its text. Each checks that its Time continues its own table,
 * so the two may run in either order. Neither updates history or version, so the log's contract
 * holds again only once those are extended too. checkpoint saves lengths and the last run, and
 * restore uses them to undo appends from the back.
 */
#include "list/oplog.hpp"

#include <algorithm>

#include "rope/utf8.hpp"

namespace sorvane {

namespace {
// The index's string view type may differ from std::string_view on this platform.
absl::string_view key_of(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Removes the sequence numbers `seqs` from an agent's table, splitting a row that holds
// numbers on both sides.
void remove_seqs(RleVec<SeqRun>& table, Span seqs) {
  auto& runs = table.runs();
  auto it = std::upper_bound(runs.begin(), runs.end(), seqs.start,
                             [](uint64_t s, const SeqRun& r) { return s < r.seq; });
  // upper_bound gives the first row starting above seqs.start, so the row before it may still
  // reach into the range and must be visited too.
  if (it != runs.begin() && std::prev(it)->seq + std::prev(it)->len() > seqs.start) --it;
  while (it != runs.end() && it->seq < seqs.end) {
    const uint64_t run_end = it->seq + it->len();
    std::optional<SeqRun> above;
    if (run_end > seqs.end) {
      // Truncating a copy yields the part above the range while the row itself stays whole for the
      // step below. Removing 3..6 from a row 0..10 saves 6..10 here, then cuts the row to 0..3.
      SeqRun copy = *it;
      above = copy.truncate(seqs.end - copy.seq);
    }
    if (it->seq < seqs.start) {
      it->truncate(seqs.start - it->seq);
      ++it;
    } else {
      it = runs.erase(it);
    }
    // A saved upper part means this row reached past seqs.end, so no later row can overlap the
    // range. The insert may also invalidate iterators, which the break makes harmless.
    if (above) {
      runs.insert(it, *above);
      break;
    }
  }
}
}  // namespace

// ---- agents ----

Result<AgentId, AgentNameError> OpLog::intern_agent(std::string_view name) {
  if (name == ROOT_AGENT_NAME) return ROOT_AGENT;
  if (auto it = agent_index_.find(key_of(name)); it != agent_index_.end()) return it->second;
  // Checked after the lookup, so a name already in the index skips the scan, and before any
  // change, so a refusal leaves both tables as they were.
  if (!utf8::is_valid(name)) return AgentNameError::InvalidUtf8;
  // Ids are row numbers, and this keeps every new one below the value reserved for ROOT_AGENT.
  SORVANE_CHECK(agents_.size() < ROOT_AGENT, "assertion failed: agent table full");
  AgentId id = static_cast<AgentId>(agents_.size());
  agents_.push_back(AgentEntry{{}, std::string(name)});
  agent_index_.emplace(std::string(name), id);
  return id;
}

std::optional<AgentId> OpLog::find_agent(std::string_view name) const {
  if (name == ROOT_AGENT_NAME) return ROOT_AGENT;
  if (auto it = agent_index_.find(key_of(name)); it != agent_index_.end()) return it->second;
  return std::nullopt;
}

std::string_view OpLog::agent_name(AgentId agent) const {
  if (agent == ROOT_AGENT) return ROOT_AGENT_NAME;
  SORVANE_CHECK(agent < agents_.size(), "assertion failed: agent in the table");
  return agents_[agent].name;
}

AgentEntry& OpLog::agent_mut(AgentId agent) {
  SORVANE_CHECK(agent < agents_.size(), "assertion failed: agent in the table");
  return agents_[agent];
}

void OpLog::truncate_agents(size_t count) {
  while (agents_.size() > count) {
    // The key is a view of the row's own name, so the index entry has to go before the row does.
    agent_index_.erase(key_of(agents_.back().name));
    agents_.pop_back();
  }
}

// ---- Times and remote ids ----

AgentSeq OpLog::time_to_agent_seq(Time time) const {
  if (time == ROOT_TIME) return {ROOT_AGENT, 0};
  auto hit = agent_assignment.find_known(time);
  return {hit.run->span.agent, hit.run->span.seq.start + hit.offset};
}

std::optional<Time> OpLog::agent_seq_to_time(AgentId agent, uint64_t seq) const {
  if (agent == ROOT_AGENT) return ROOT_TIME;
  SORVANE_CHECK(agent < agents_.size(), "assertion failed: agent in the table");
  // A sequence number in a gap of the table gives none here, just like one past its end.
  auto hit = agents_[agent].seq_to_time.find(seq);
  if (!hit) return std::nullopt;
  return hit->run->time.start + hit->offset;
}

Result<Time, RemoteIdError> OpLog::remote_to_time(AgentId agent, uint64_t seq) const {
  if (agent == ROOT_AGENT) return ROOT_TIME;
  if (agent >= agents_.size()) return RemoteIdError::UnknownAgent;
  auto hit = agents_[agent].seq_to_time.find(seq);
  if (!hit) return RemoteIdError::SeqInFuture;
  return hit->run->time.start + hit->offset;
}

Result<Time, RemoteIdError> OpLog::remote_to_time(std::string_view agent_name, uint64_t seq) const {
  std::optional<AgentId> agent = find_agent(agent_name);
  if (!agent) return RemoteIdError::UnknownAgent;
  return remote_to_time(*agent, seq);
}

RemoteSpan OpLog::remote_span_of(Time time, Time end) const {
  if (time == ROOT_TIME) return RemoteSpan{Span{0, 0}, ROOT_AGENT};
  auto hit = agent_assignment.find_known(time);
  const RemoteSpan& run = hit.run->span;
  uint64_t start = run.seq.start + hit.offset;
  // Stops at whichever comes first, the run's end or the requested one. With a run of seqs 5..9,
  // an offset of 1 and end - time = 10, the result is 6..9. The caller must pass end >= time, or
  // the subtraction wraps.
  uint64_t stop = std::min(run.seq.end, start + (end - time));
  return RemoteSpan{Span{start, stop}, run.agent};
}

void OpLog::assign_agent_span(Time time, RemoteSpan span) {
  assign(time, span.agent, span.seq.start, span.len());
}

void OpLog::assign_next_seqs(AgentId agent, Time first, Time next) {
  // Numbering continues after the highest number held and does not fill gaps: an agent holding
  // 0..3 and 5..8 gets 8 next.
  assign(first, agent, agent_mut(agent).next_seq(), next - first);
}

// Scalars rather than spans and runs built whole: this runs once per keystroke, and
// copying freshly built small structs stalls on store forwarding.
void OpLog::assign(Time time, AgentId agent, uint64_t seq, uint64_t n) {
  SORVANE_CHECK(time == len(), "assertion failed: assigned Times continue the log");
  SORVANE_CHECK(n > 0, "assertion failed: assigned span is not empty");
  AgentEntry& entry = agent_mut(agent);

  std::vector<SeqRun>& rows = entry.seq_to_time.runs();
  // A number below next_seq() belongs between existing rows, so it takes the sorted insert; the
  // other branches can work at the back alone.
  if (seq < entry.next_seq()) {
    entry.seq_to_time.insert(SeqRun{Span{time, time + n}, seq});  // fills a gap
  } else if (!rows.empty() && rows.back().time.end == time && rows.back().seq + rows.back().len() == seq) {
    // A row's length comes from its Times, so moving time.end extends the seq side as well.
    rows.back().time.end = time + n;
  } else {
    SeqRun& row = rows.emplace_back();
    row.time.start = time;
    row.time.end = time + n;
    row.seq = seq;
  }

  std::vector<AssignmentRun>& assigned = agent_assignment.runs();
  // Another agent's operation in between, or a jump in seq, starts a new row, even where the
  // agent's own table could place the number beside an older one.
  if (!assigned.empty() && assigned.back().span.agent == agent && assigned.back().span.seq.end == seq) {
    // Times continue by construction: time == len().
    assigned.back().span.seq.end = seq + n;
  } else {
    AssignmentRun& run = assigned.emplace_back();
    run.time = time;
    run.span.seq.start = seq;
    run.span.seq.end = seq + n;
    run.span.agent = agent;
  }
}

// ---- operations and content ----

void OpLog::push_op(Time time, DirectedSpan loc, OpKind kind, std::optional<std::string_view> content) {
  SORVANE_CHECK(time == op_runs.end_key(), "assertion failed: pushed op continues the log");
  SORVANE_CHECK(loc.len() > 0, "assertion failed: pushed op is not empty");
  // Built field by field in place: copying a freshly built run as a whole stalls on
  // store forwarding, and this runs once per keystroke.
  KeyedOpRun run;
  run.time = time;
  run.op.loc = loc;
  run.op.kind = kind;
  if (content) {
    // loc counts characters while content_pos below counts bytes, so the text is checked by
    // characters before its byte range is recorded.
    SORVANE_CHECK(utf8::count_chars(*content) == loc.len(), "assertion failed: op text matches its length");
    std::string& buf = kind == OpKind::Insert ? inserted_text : deleted_text;
    uint64_t start = buf.size();
    buf.append(*content);
    run.op.content_pos = Span{start, buf.size()};
  }
  op_runs.push(run);
}

std::string_view OpLog::content_slice(OpKind kind, Span span) const {
  const std::string& buf = kind == OpKind::Insert ? inserted_text : deleted_text;
  // The returned view points into the buffer, so a later append to that buffer can leave it
  // dangling.
  SORVANE_CHECK(span.start <= span.end && span.end <= buf.size(), "assertion failed: content in its buffer");
  return std::string_view(buf).substr(span.start, span.len());
}

std::optional<std::string_view> OpLog::op_content(const OpRun& run) const {
  if (!run.content_pos) return std::nullopt;
  return content_slice(run.kind, *run.content_pos);
}

// ---- versions ----

Frontier OpLog::version_union(const Frontier& a, const Frontier& b) const {
  // The root adds nothing; without this the diff would walk the other side's whole history.
  if (a.empty() || a == b) return b;
  if (b.empty()) return a;
  VersionDiff d = history.version_diff(a, b);
  // If a has nothing of its own, b already includes it and is the union; the next line is the
  // mirror case.
  if (d.only_a.empty()) return b;
  if (d.only_b.empty()) return a;
  Frontier out = a;
  // Lowest span first, so every span's parents are already accounted for.
  for (auto it = d.only_b.rbegin(); it != d.only_b.rend(); ++it) {
    out.advance_by_known_span(history, *it);
  }
  return out;
}

// ---- checkpoints ----

OpLog::Checkpoint OpLog::checkpoint() const {
  Checkpoint c{len(), doc_id, version, num_agents(), inserted_text.size(), deleted_text.size(),
               std::nullopt};
  // The last run is saved whole because a later push can join onto it and alter it in place, which
  // a length alone could not undo.
  if (!op_runs.empty()) c.last_op = op_runs.back();
  return c;
}

void OpLog::restore(Checkpoint c) {
  doc_id = std::move(c.doc_id);

  auto& assignment = agent_assignment.runs();
  while (!assignment.empty() && assignment.back().time + assignment.back().len() > c.len) {
    AssignmentRun& run = assignment.back();
    // Copied out, along with the agent, because the row may be popped before the agent's own table
    // is cut.
    Span cut = run.span.seq;
    const AgentId agent = run.span.agent;
    if (run.time < c.len) {
      // With c.len = 12, a row at Time 10 holding seqs 20..25 keeps 20..22, and 22..25 is removed
      // from the agent's table.
      cut.start = run.span.seq.start + (c.len - run.time);
      run.span.seq.end = cut.start;
    } else {
      assignment.pop_back();
    }
    // Agents added since the checkpoint are skipped, as truncate_agents drops their whole rows
    // below.
    if (agent < c.agents) remove_seqs(agent_mut(agent).seq_to_time, cut);
  }

  auto& ops = op_runs.runs();
  while (!ops.empty() && ops.back().time >= c.len) ops.pop_back();
  if (!ops.empty() && ops.back().time + ops.back().len() > c.len) {
    KeyedOpRun& run = ops.back();
    // The text is read while the buffers still have their full size; after the resize below, a
    // joined run's content range could end past its buffer and fail the check in content_slice.
    const auto text = op_content(run.op);
    run.truncate(c.len - run.time, text.value_or(std::string_view{}));
  }
  // Cutting a joined run does not bring back its direction. A delete 5..6 marked forward, joined
  // by 4..5, becomes 4..6 backward, and DirectedSpan::truncate(1) leaves 5..6 still backward, so
  // the saved copy replaces it.
  if (c.last_op && !ops.empty() && ops.back().time == c.last_op->time) ops.back() = *c.last_op;

  history.truncate(c.len);
  truncate_agents(c.agents);
  inserted_text.resize(c.inserted_bytes);
  deleted_text.resize(c.deleted_bytes);
  version = std::move(c.version);
}

}  // namespace sorvane
