// The automerge-paper history as one patch (inserted text written, deleted text left out,
// LZ4 on): its size, the time to encode it, and the time to merge it into an empty log,
// beside the replay of the same edits into the bare rope as the baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "rope/rope.hpp"
#include "support/sorvane_replay.hpp"

namespace {

// Prepares its inputs in a chain of function-local statics: the trace, a log built from it by
// local edits and checked against the end content, and a patch encoded from that log. The encode
// benchmark repeats the last step, and the merge benchmark feeds the finished patch to an empty
// log in each iteration. Both fetch their input before the loop, so this preparation is not timed.
const velmar::testing::Trace& paper() {
  static const auto trace = velmar::testing::load_trace(velmar::testing::trace_path("automerge-paper"));
  return trace;
}

sorvane::EncodeOptions worker_options() {
  sorvane::EncodeOptions o;
  o.with_inserted_text = true;
  o.with_deleted_text = false;
  o.lz4_compress = true;
  return o;
}

// Ends the process, so a refused edit or patch cannot leave a figure behind.
[[noreturn]] void fail(const char* what) {
  std::cerr << what << "\n";
  std::abort();
}

// The trace made as local edits of one agent.
const sorvane::OpLog& paper_log() {
  static const sorvane::OpLog log = [] {
    sorvane::OpLog log;
    sorvane::Branch branch;
    const auto agent = *log.intern_agent("5c4d9a0e-7f41-4b8e-9a53-2d1b7c6e8f90");
    for (const auto& txn : paper().txns) {
      for (const auto& p : txn.patches) {
        // The length test comes first, so a pure insert never calls del. The delete precedes the
        // insert at the same position, and both change log and branch together.
        if (p.del > 0 && !branch.del(log, agent, p.pos, p.pos + p.del).ok()) fail("delete refused");
        if (!p.ins.empty() && !branch.insert(log, agent, p.pos, p.ins).ok()) fail("insert refused");
      }
    }
    if (branch.text() != paper().end_content) fail("local replay gave the wrong text");
    return log;
  }();
  return log;
}

const std::vector<uint8_t>& paper_patch() {
  // Uses the same options as the timed encoding, so the merge benchmark reads the kind of patch
  // whose size is reported there.
  static const auto patch = sorvane::encode_patch(paper_log(), worker_options(), {});
  return patch;
}

void BM_PatchEncodeAutomergePaper(benchmark::State& state) {
  const auto& log = paper_log();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto patch = sorvane::encode_patch(log, worker_options(), {});
    bytes = patch.size();
    benchmark::DoNotOptimize(patch.data());
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PatchEncodeAutomergePaper)->Unit(benchmark::kMillisecond);

void BM_PatchMergeAutomergePaper(benchmark::State& state) {
  const auto& patch = paper_patch();
  for (auto _ : state) {
    sorvane::OpLog log;
    auto result = sorvane::merge_patch(log, patch);
    if (!result.ok()) fail("merge refused the patch");
    benchmark::DoNotOptimize(log.len());
    state.PauseTiming();
    // Compares the number of operations with the source log; the text is not rebuilt here.
    if (log.len() != paper_log().len()) fail("merge gave the wrong length");
    {
      // Moves the contents into an object that dies at the closing brace, while the clock is still
      // paused. Otherwise the log would be freed at the end of the iteration, inside the measured
      // time.
      sorvane::OpLog gone = std::move(log);
    }
    state.ResumeTiming();
  }
  state.counters["patch_bytes"] = static_cast<double>(patch.size());
}
BENCHMARK(BM_PatchMergeAutomergePaper)->Unit(benchmark::kMillisecond);

void BM_RopeReplayAutomergePaperBaseline(benchmark::State& state) {
  const auto& trace = paper();
  for (auto _ : state) {
    sorvane::Rope rope = velmar::testing::replay_into_rope(trace);
    benchmark::DoNotOptimize(rope.len_chars());
  }
}
BENCHMARK(BM_RopeReplayAutomergePaperBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
