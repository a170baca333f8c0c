// sorvane-trace FILE: replays an editing trace through the text engine, checks the result
// against the trace's end content and prints one line per measured step:
//   <step> <operations> ops <milliseconds> ms <final length> chars ok|MISMATCH
// Exit status 1 on a mismatch, 2 when the trace cannot be read or replayed.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "patch_trace.hpp"
#include "support/sorvane_replay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool report(const char* step, uint64_t ops, double ms, const sorvane::Branch& b, const std::string& want) {
  bool ok = b.text() == want;
  std::printf("%s %llu ops %.1f ms %llu chars %s\n", step, static_cast<unsigned long long>(ops), ms,
              static_cast<unsigned long long>(b.len()), ok ? "ok" : "MISMATCH");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TRACE.json.gz\n", argv[0]);
    return 2;
  }
  try {
    velmar::testing::Trace trace = velmar::testing::load_trace(argv[1]);
    sorvane::OpLog log;
    bool ok = true;
    uint64_t ops = 0;
    double merge_ms = 0;
    if (trace.concurrent) {
      auto start = Clock::now();
      ops = velmar::testing::replay_concurrent(trace, log, velmar::testing::causal_order(trace, false));
      merge_ms = ms_since(start);
    } else {
      sorvane::Branch branch;
      auto start = Clock::now();
      ops = velmar::testing::replay_local(trace, log, branch);
      ok &= report("local-edits", ops, ms_since(start), branch, trace.end_content);
    }
    auto start = Clock::now();
    auto full = log.branch_at(log.version);
    double ms = ms_since(start);
    if (!full.ok()) throw std::runtime_error("branch_at refused: " + full.error().message);
    // The merged log's text is only seen through a branch, so both lines check that one.
    if (trace.concurrent) ok &= report("merge-txns", ops, merge_ms, full.value(), trace.end_content);
    ok &= report("branch-at-final", ops, ms, full.value(), trace.end_content);
    ok &= velmar::testing::run_whole_patch_steps(trace, log, ops);
    if (trace.concurrent) ok &= velmar::testing::run_replica_patch_steps(trace);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorvane-trace: %s\n", e.what());
    return 2;
  }
}
