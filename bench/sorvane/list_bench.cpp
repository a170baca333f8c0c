// The branch against the bare rope on the automerge-paper trace, building a branch at the
// final version from the root, and merging the two-author friendsforever trace. The rope
// replay runs here too so that all figures come from one run on one machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "list/list.hpp"
#include "rope/rope.hpp"
#include "support/sorvane_replay.hpp"

namespace {

using velmar::testing::Trace;

// Loads each trace once into a function-local static and times ways of turning it into text,
// comparing the result with the trace's end content while the clock is paused. The rope and
// local-edit benchmarks start from empty structures in each iteration. BM_PaperBranchAtFinal
// replays the edits into one log before its loop, so it times branch_at alone, while
// BM_FriendsforeverMerge times both the replay into a fresh log and the branch_at that produces
// the text.
const Trace& paper() {
  static const Trace t = velmar::testing::load_trace(velmar::testing::trace_path("automerge-paper"));
  return t;
}

const Trace& friends() {
  static const Trace t = velmar::testing::load_trace(velmar::testing::trace_path("friendsforever"));
  return t;
}

// Counts patches, so one that both deletes and inserts is a single edit.
uint64_t edit_count(const Trace& t) {
  uint64_t n = 0;
  for (const auto& txn : t.txns) n += txn.patches.size();
  return n;
}

// Aborts the whole process, so no later benchmark reports figures after a wrong text.
void expect_text(const std::string& got, const Trace& t, const char* what) {
  if (got != t.end_content) {
    std::cerr << what << " gave the wrong text\n";
    std::abort();
  }
}

void BM_PaperIntoRope(benchmark::State& state) {
  const Trace& trace = paper();
  for (auto _ : state) {
    sorvane::Rope rope = velmar::testing::replay_into_rope(trace);
    benchmark::DoNotOptimize(rope.len_chars());
    state.PauseTiming();
    expect_text(rope.to_string(), trace, "rope replay");
    // The clock runs again before the rope goes out of scope, so freeing it is part of the
    // measured time.
    state.ResumeTiming();
  }
  state.counters["edits"] = static_cast<double>(edit_count(trace));
}
BENCHMARK(BM_PaperIntoRope)->Unit(benchmark::kMillisecond);

void BM_PaperAsLocalEdits(benchmark::State& state) {
  const Trace& trace = paper();
  for (auto _ : state) {
    sorvane::OpLog log;
    sorvane::Branch branch;
    velmar::testing::replay_local(trace, log, branch);
    benchmark::DoNotOptimize(branch.len());
    state.PauseTiming();
    expect_text(branch.text(), trace, "local edits");
    state.ResumeTiming();
  }
  state.counters["edits"] = static_cast<double>(edit_count(trace));
}
BENCHMARK(BM_PaperAsLocalEdits)->Unit(benchmark::kMillisecond);

void BM_PaperBranchAtFinal(benchmark::State& state) {
  const Trace& trace = paper();
  sorvane::OpLog log;
  sorvane::Branch branch;
  velmar::testing::replay_local(trace, log, branch);
  for (auto _ : state) {
    auto b = log.branch_at(log.version);
    benchmark::DoNotOptimize(b.ok());
    state.PauseTiming();
    expect_text(b.value().text(), trace, "branch_at");
    state.ResumeTiming();
  }
  state.counters["op_runs"] = static_cast<double>(log.op_runs.size());
}
BENCHMARK(BM_PaperBranchAtFinal)->Unit(benchmark::kMillisecond);

void BM_FriendsforeverMerge(benchmark::State& state) {
  const Trace& trace = friends();
  // Worked out once before the loop, which keeps the cost of ordering the transactions out of the
  // figures.
  auto order = velmar::testing::causal_order(trace, false);
  for (auto _ : state) {
    sorvane::OpLog log;
    velmar::testing::replay_concurrent(trace, log, order);
    // The replay fills the log without a branch, so the merged text first exists here.
    auto b = log.branch_at(log.version);
    benchmark::DoNotOptimize(b.ok());
    state.PauseTiming();
    expect_text(b.value().text(), trace, "concurrent merge");
    state.ResumeTiming();
  }
  state.counters["txns"] = static_cast<double>(trace.txns.size());
}
BENCHMARK(BM_FriendsforeverMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
