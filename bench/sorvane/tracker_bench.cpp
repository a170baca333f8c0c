// Cost of one merge-tracker operation as the document grows: every benchmark runs on a
// tracker already holding N items in N separate runs (single characters typed at random
// places), which is the worst case for the item tree.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "list/merge/merge.hpp"
#include "list/oplog.hpp"

namespace sorvane {
namespace {

struct Fixture {
  OpLog log;
  MergeTracker tracker;
  AgentId agent = 0;
  std::mt19937_64 rng{7};

  explicit Fixture(uint64_t n) {
    agent = log.intern_agent("bench-agent").value();
    tracker.set_document_len(0);
    for (uint64_t i = 0; i < n; ++i) insert_random();
  }

  uint64_t rand(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  void insert_random() { insert_at(rand(tracker.visible_len() + 1)); }

  void insert_at(uint64_t pos) {
    const Time t = log.len();
    log.assign_next_seqs(agent, t, t + 1);
    OpRun op{std::nullopt, DirectedSpan{pos, pos + 1, true}, OpKind::Insert};
    benchmark::DoNotOptimize(tracker.apply_op(log, agent, op, t, 1));
  }

  void delete_random() {
    const Time t = log.len();
    log.assign_next_seqs(agent, t, t + 1);
    const uint64_t pos = rand(tracker.visible_len());
    OpRun op{std::nullopt, DirectedSpan{pos, pos + 1, true}, OpKind::Delete};
    benchmark::DoNotOptimize(tracker.apply_op(log, agent, op, t, 1));
  }
};

// One fixture per benchmark and size, built before the timed loop.
std::unique_ptr<Fixture>& cached(const std::string& which, uint64_t n) {
  static std::map<std::pair<std::string, uint64_t>, std::unique_ptr<Fixture>> cache;
  auto& f = cache[{which, n}];
  if (!f) f = std::make_unique<Fixture>(n);
  return f;
}

// Inserts grow the tree, so a fixture is built again (timing paused) once it has grown by
// a tenth: the figures stay those of size N.
void regrow(benchmark::State& state, std::unique_ptr<Fixture>& f, uint64_t& ops) {
  const uint64_t n = state.range(0);
  if (++ops <= std::max<uint64_t>(n / 10, 100)) return;
  state.PauseTiming();
  f = std::make_unique<Fixture>(n);
  ops = 0;
  state.ResumeTiming();
}

// One character typed at a random place.
void BM_TrackerInsert(benchmark::State& state) {
  auto& f = cached("insert", state.range(0));
  uint64_t ops = 0;
  for (auto _ : state) {
    f->insert_random();
    regrow(state, f, ops);
  }
  state.SetItemsProcessed(state.iterations());
}

// One character typed near the previous edit, drifting through the document as a writer
// does: the same work per operation as above, with the memory traffic of real editing.
void BM_TrackerInsertNearby(benchmark::State& state) {
  auto& f = cached("nearby", state.range(0));
  uint64_t ops = 0;
  uint64_t at = 0;
  for (auto _ : state) {
    const uint64_t len = f->tracker.visible_len();
    at = std::min(len, at + f->rand(64) - std::min<uint64_t>(at, 30));
    f->insert_at(at);
    regrow(state, f, ops);
  }
  state.SetItemsProcessed(state.iterations());
}

// A delete and an insert per iteration: the text keeps its length, the runs grow by one.
void BM_TrackerDeleteInsert(benchmark::State& state) {
  auto& f = cached("delete", state.range(0));
  uint64_t ops = 0;
  for (auto _ : state) {
    f->delete_random();
    f->insert_random();
    regrow(state, f, ops);
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// Moving the view back over one earlier insert and forward again; the tree keeps its shape.
void BM_TrackerRetreatAdvance(benchmark::State& state) {
  Fixture& f = *cached("retreat", state.range(0));
  const uint64_t n = state.range(0);
  for (auto _ : state) {
    const Time t = f.rand(n);
    f.tracker.retreat(Span{t, t + 1});
    f.tracker.advance(Span{t, t + 1});
  }
  state.SetItemsProcessed(2 * state.iterations());
}

#define SIZES Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)
BENCHMARK(BM_TrackerInsert)->SIZES;
BENCHMARK(BM_TrackerInsertNearby)->SIZES;
BENCHMARK(BM_TrackerDeleteInsert)->SIZES;
BENCHMARK(BM_TrackerRetreatAdvance)->SIZES;

}  // namespace
}  // namespace sorvane

BENCHMARK_MAIN();
