// Recording a long single-author editing trace into the operation log: how many rows the
// run-length tables need, and how long recording takes.
#include <benchmark/benchmark.h>

#include <string>

#include "list/oplog.hpp"
#include "rope/utf8.hpp"
#include "support/traces.hpp"

namespace {

using namespace sorvane;

// Turns each patch into at most two log operations without building a rope or branch, so the time
// is that of recording alone. The table sizes left by record_trace are reported beside
// jumps_and_switches, a count taken from the trace itself, which shows how closely the number of
// op_runs follows the breaks in the editing.
const velmar::testing::Trace& automerge_paper() {
  static const velmar::testing::Trace trace =
      velmar::testing::load_trace(velmar::testing::trace_path("automerge-paper"));
  return trace;
}

// Gives the operation one time per character: in a log of length 10, a three-character insert
// takes times 10 to 12 and next is 13. The length must be read before push_op.
void record(OpLog& log, AgentId agent, DirectedSpan loc, OpKind kind, std::optional<std::string_view> text) {
  Time first = log.len();
  Time next = first + loc.len();
  log.push_op(first, loc, kind, text);
  log.assign_next_seqs(agent, first, next);
  // A copy of the version from before this operation. History and advance_by_span both need these
  // old parents, and the second changes log.version. Taking the whole version as parents keeps the
  // history linear.
  Frontier parents = log.version;
  log.history.insert(parents, Span{first, next});
  log.version.advance_by_span(parents, Span{first, next});
}

// Every edit as given, one agent, positions untouched (no text is kept but the log's).
OpLog record_trace(const velmar::testing::Trace& trace) {
  OpLog log;
  AgentId agent = log.intern_agent("automerge-paper").value();
  for (const auto& txn : trace.txns) {
    for (const auto& p : txn.patches) {
      // The delete goes first, so the insert's position refers to the text already shortened:
      // replacing two characters at 5 deletes 5 to 7, then inserts at 5.
      if (p.del > 0) record(log, agent, DirectedSpan{p.pos, p.pos + p.del, true}, OpKind::Delete, std::nullopt);
      if (!p.ins.empty()) {
        // Spans count characters, not bytes; a two-byte UTF-8 letter must take one time.
        uint64_t n = utf8::count_chars(p.ins);
        record(log, agent, DirectedSpan{p.pos, p.pos + n, true}, OpKind::Insert, p.ins);
      }
    }
  }
  return log;
}

// Edits that neither continue the previous one's run nor keep its kind: a cursor jump
// or a switch between typing and deleting.
uint64_t jumps_and_switches(const velmar::testing::Trace& trace) {
  uint64_t count = 0;
  bool have = false;
  OpKind kind = OpKind::Insert;
  uint64_t start = 0, end = 0;
  for (const auto& txn : trace.txns) {
    for (const auto& p : txn.patches) {
      auto step = [&](OpKind k, uint64_t s, uint64_t e) {
        // Typing continues at the previous end: 5 to 6, then 6 to 7. Deleting continues forward at
        // the same start, or backward when the new end meets the old start: 5 to 6, then 4 to 5.
        // The very first step has nothing to continue and is counted.
        bool cont = have && k == kind &&
                    (k == OpKind::Insert ? s == end : (s == start || e == start));
        if (!cont) ++count;
        have = true;
        kind = k;
        start = s;
        end = e;
      };
      if (p.del > 0) step(OpKind::Delete, p.pos, p.pos + p.del);
      if (!p.ins.empty()) step(OpKind::Insert, p.pos, p.pos + utf8::count_chars(p.ins));
    }
  }
  return count;
}

void BM_RecordAutomergePaper(benchmark::State& state) {
  const auto& trace = automerge_paper();
  // Declared outside the loop because each log dies with its iteration; the counters show the last
  // one.
  size_t op_runs = 0, history_runs = 0, assignment_runs = 0, seq_runs = 0;
  Time times = 0;
  for (auto _ : state) {
    OpLog log = record_trace(trace);
    op_runs = log.op_runs.size();
    history_runs = log.history.runs.size();
    assignment_runs = log.agent_assignment.size();
    seq_runs = log.agents()[0].seq_to_time.size();
    times = log.len();
    benchmark::DoNotOptimize(log);
  }
  uint64_t edits = 0;
  for (const auto& txn : trace.txns) edits += txn.patches.size();
  state.counters["edits"] = static_cast<double>(edits);
  state.counters["times"] = static_cast<double>(times);
  state.counters["op_runs"] = static_cast<double>(op_runs);
  state.counters["jumps_or_switches"] = static_cast<double>(jumps_and_switches(trace));
  state.counters["history_runs"] = static_cast<double>(history_runs);
  state.counters["assignment_runs"] = static_cast<double>(assignment_runs);
  state.counters["seq_runs"] = static_cast<double>(seq_runs);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edits));
}
BENCHMARK(BM_RecordAutomergePaper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
