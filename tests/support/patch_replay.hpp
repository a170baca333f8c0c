// A concurrent trace replayed by one replica per author that learns of the others' edits
// only through patches, one per transaction, in causal order: shared by the patch tests
// and the trace tool. Header-only; the includer links sorvane. A refused patch or edit
// throws std::runtime_error.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "list/oplog.hpp"
#include "support/sorvane_replay.hpp"
#include "support/traces.hpp"

namespace velmar::testing {

struct PatchReplica {
  sorvane::OpLog log;
  sorvane::Branch branch;
  sorvane::AgentId agent = 0;
  std::vector<bool> has;  // by transaction
};

struct PatchReplay {
  std::vector<PatchReplica> replicas;  // by author
  uint64_t ops = 0;                    // local operations made
};

// Before each transaction its author's replica receives exactly the patches of the
// transaction's ancestors that it lacks; the transaction is then made as local edits and
// sent as one patch. At the end every replica receives what it lacks and brings its
// branch to the log's version.
inline PatchReplay replay_by_patches(const Trace& trace) {
  PatchReplay out;
  std::vector<PatchReplica>& replicas = out.replicas;
  replicas.resize(trace.num_agents);
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    replicas[i].agent = replicas[i].log.intern_agent("agent-" + std::to_string(i)).value();
    replicas[i].has.assign(trace.txns.size(), false);
  }
  std::vector<std::vector<uint8_t>> patches(trace.txns.size());
  auto receive = [&](PatchReplica& r, std::size_t txn) {
    const auto merged = sorvane::merge_patch(r.log, patches[txn]);
    if (!merged.ok()) {
      throw std::runtime_error("txn " + std::to_string(txn) + ": patch refused: " + merged.error().to_string());
    }
    r.has[txn] = true;
  };
  std::function<void(PatchReplica&, std::size_t)> bring_ancestors = [&](PatchReplica& r, std::size_t txn) {
    for (uint64_t p : trace.txns[txn].parents) {
      if (r.has[p]) continue;
      bring_ancestors(r, p);
      receive(r, p);
    }
  };
  for (std::size_t i = 0; i < trace.txns.size(); ++i) {
    PatchReplica& r = replicas.at(trace.txns[i].agent);
    bring_ancestors(r, i);
    check_merge(r.branch.merge(r.log, r.log.version));
    const sorvane::Frontier before = r.log.version;
    const auto txn_ops = trace_ops(trace.txns[i]);
    check_edit(r.branch.apply_local(r.log, r.agent, txn_ops));
    out.ops += txn_ops.size();
    patches[i] = sorvane::encode_patch(r.log, sorvane::peer_patch_options(), before);
    r.has[i] = true;
  }
  for (PatchReplica& r : replicas) {
    for (std::size_t i = 0; i < trace.txns.size(); ++i)
      if (!r.has[i]) receive(r, i);
    check_merge(r.branch.merge(r.log, r.log.version));
  }
  return out;
}

}  // namespace velmar::testing
