// The automerge-paper editing trace replayed into the bare rope: the baseline that the
// branch and the patch reader are measured against.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "rope/rope.hpp"
#include "support/sorvane_replay.hpp"

namespace {

const velmar::testing::Trace& paper() {
  static const auto trace = velmar::testing::load_trace(velmar::testing::trace_path("automerge-paper"));
  return trace;
}

void BM_RopeReplayAutomergePaper(benchmark::State& state) {
  const auto& trace = paper();
  std::size_t edits = 0;
  for (const auto& txn : trace.txns) edits += txn.patches.size();
  for (auto _ : state) {
    sorvane::Rope rope = velmar::testing::replay_into_rope(trace);
    benchmark::DoNotOptimize(rope.len_chars());
    state.PauseTiming();
    if (rope.to_string() != trace.end_content) {
      std::cerr << "rope replay gave the wrong text\n";
      std::abort();
    }
    state.ResumeTiming();
  }
  state.counters["edits"] = static_cast<double>(edits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edits));
}
BENCHMARK(BM_RopeReplayAutomergePaper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
