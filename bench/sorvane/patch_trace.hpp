// The patch steps of sorvane-trace: a trace's whole history as one patch merged into an
// empty log, and a concurrent trace replayed by one replica per author that learns of the
// others' edits only through patches, one per transaction, in causal order. Each step
// prints one line in the tool's format and returns whether the text matched.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "support/sorvane_replay.hpp"

namespace velmar::testing {

inline sorvane::EncodeOptions worker_patch_options() {
  sorvane::EncodeOptions o;
  o.with_inserted_text = true;
  o.with_deleted_text = false;
  o.lz4_compress = true;
  return o;
}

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
  const auto patch = sorvane::encode_patch(log, worker_patch_options(), {});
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
  struct Replica {
    sorvane::OpLog log;
    sorvane::Branch branch;
    sorvane::AgentId agent = 0;
    std::vector<bool> has;
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<Replica> replicas(trace.num_agents);
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    replicas[i].agent = replicas[i].log.intern_agent("agent-" + std::to_string(i)).value();
    replicas[i].has.assign(trace.txns.size(), false);
  }
  std::vector<std::vector<uint8_t>> patches(trace.txns.size());
  auto receive = [&](Replica& r, std::size_t txn) {
    const auto merged = sorvane::merge_patch(r.log, patches[txn]);
    if (!merged.ok()) throw std::runtime_error("patch refused: " + merged.error().to_string());
    r.has[txn] = true;
  };
  std::function<void(Replica&, std::size_t)> bring_ancestors = [&](Replica& r, std::size_t txn) {
    for (uint64_t p : trace.txns[txn].parents) {
      if (r.has[p]) continue;
      bring_ancestors(r, p);
      receive(r, p);
    }
  };
  uint64_t ops = 0;
  for (std::size_t i = 0; i < trace.txns.size(); ++i) {
    Replica& r = replicas.at(trace.txns[i].agent);
    bring_ancestors(r, i);
    check_merge(r.branch.merge(r.log, r.log.version));
    const sorvane::Frontier before = r.log.version;
    const auto txn_ops = trace_ops(trace.txns[i]);
    check_edit(r.branch.apply_local(r.log, r.agent, txn_ops));
    ops += txn_ops.size();
    patches[i] = sorvane::encode_patch(r.log, worker_patch_options(), before);
    r.has[i] = true;
  }
  bool ok = true;
  for (Replica& r : replicas) {
    for (std::size_t i = 0; i < trace.txns.size(); ++i)
      if (!r.has[i]) receive(r, i);
    check_merge(r.branch.merge(r.log, r.log.version));
    ok &= r.branch.text() == trace.end_content;
  }
  return print_text_step("patch-replicas", ops, patch_ms_since(start), replicas.front().branch.len(), ok);
}

}  // namespace velmar::testing
