// The patch steps of sorvane-trace: a trace's whole history as one patch merged into an
// empty log, and a concurrent trace replayed by one replica per author that learns of the
// others' edits only through patches, one per transaction, in causal order. Each step
// prints one line in the tool's format and returns whether the text matched.
#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "support/patch_replay.hpp"
#include "support/sorvane_replay.hpp"

namespace velmar::testing {

inline double patch_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline bool print_text_step(const char* step, uint64_t ops, double ms, uint64_t chars, bool ok) {
  std::printf("%s %llu ops %.1f ms %llu chars %s\n", step, static_cast<unsigned long long>(ops), ms,
              static_cast<unsigned long long>(chars), ok ? "ok" : "MISMATCH");
  return ok;
}

// patch-encode (with the patch's size) and patch-merge.
inline bool run_whole_patch_steps(const Trace& trace, const sorvane::OpLog& log, uint64_t ops) {
  auto start = std::chrono::steady_clock::now();
  const auto patch = sorvane::encode_patch(log, sorvane::peer_patch_options(), {});
  std::printf("patch-encode %llu ops %.1f ms %zu bytes\n", static_cast<unsigned long long>(ops),
              patch_ms_since(start), patch.size());
  sorvane::OpLog merged;
  start = std::chrono::steady_clock::now();
  const auto r = sorvane::merge_patch(merged, patch);
  const double ms = patch_ms_since(start);
  if (!r.ok()) throw std::runtime_error("patch refused: " + r.error().to_string());
  auto text = merged.branch_at(merged.version);
  if (!text.ok()) throw std::runtime_error("branch_at refused: " + text.error().message);
  return print_text_step("patch-merge", ops, ms, text.value().len(), text.value().text() == trace.end_content);
}

// patch-replicas: before each transaction its author's replica receives the patches of
// the transaction's ancestors it lacks; the transaction is made as local edits and sent
// as one patch; at the end every replica receives what it lacks and is checked.
inline bool run_replica_patch_steps(const Trace& trace) {
  const auto start = std::chrono::steady_clock::now();
  const PatchReplay replay = replay_by_patches(trace);
  bool ok = true;
  for (const PatchReplica& r : replay.replicas) ok &= r.branch.text() == trace.end_content;
  return print_text_step("patch-replicas", replay.ops, patch_ms_since(start),
                         replay.replicas.front().branch.len(), ok);
}

}  // namespace velmar::testing
