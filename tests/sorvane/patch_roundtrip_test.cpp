// Whole editing traces through the patch format: one patch for a whole history, and
// replicas that only ever learn of each other's edits through patches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "patch_support.hpp"
#include "support/traces.hpp"

namespace sorvane {
namespace {

using namespace sorvane::testing;

EncodeOptions worker_options() {
  EncodeOptions o;
  o.with_inserted_text = true;
  o.with_deleted_text = false;
  o.lz4_compress = true;
  return o;
}

void apply_txn(OpLog& log, Branch& branch, AgentId agent, const velmar::testing::TraceTxn& txn) {
  for (const auto& p : txn.patches) {
    if (p.del > 0) ASSERT_TRUE(branch.del(log, agent, p.pos, p.pos + p.del).ok());
    if (!p.ins.empty()) ASSERT_TRUE(branch.insert(log, agent, p.pos, p.ins).ok());
  }
}

TEST(PatchRoundTrip, AutomergePaperAsOnePatch) {
  const auto trace = velmar::testing::load_trace(velmar::testing::trace_path("automerge-paper"));
  OpLog log;
  Branch branch;
  const AgentId agent = *log.intern_agent("5c4d9a0e-7f41-4b8e-9a53-2d1b7c6e8f90");
  for (const auto& txn : trace.txns) {
    apply_txn(log, branch, agent, txn);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(branch.text(), trace.end_content);

  const B patch = encode_patch(log, worker_options(), {});
  OpLog merged;
  const auto r = merge_patch(merged, patch);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, log.version);
  EXPECT_EQ(dump(merged), dump(log));
  EXPECT_EQ(merged.branch_at(merged.version)->text(), trace.end_content);

  // Merging it again is a no-op, and so is an empty patch from the end.
  ASSERT_TRUE(merge_patch(merged, patch).ok());
  ASSERT_TRUE(merge_patch(merged, encode_patch(log, worker_options(), log.version)).ok());
  EXPECT_EQ(dump(merged), dump(log));
}

// One replica per author. Before an author's transaction its replica receives exactly the
// patches of the transaction's ancestors that it lacks, in causal order; the transaction
// is then made as local edits and sent as one patch. At the end every replica gets every
// patch it lacks, in causal order.
void replay_concurrent(const velmar::testing::Trace& trace) {
  struct Replica {
    OpLog log;
    Branch branch;
    AgentId agent = 0;
    std::vector<bool> has;
  };
  std::vector<Replica> replicas(trace.num_agents);
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    replicas[i].agent = *replicas[i].log.intern_agent("agent-" + std::to_string(i));
    replicas[i].has.assign(trace.txns.size(), false);
  }
  std::vector<B> patches(trace.txns.size());

  auto receive = [&](Replica& r, std::size_t txn) {
    const auto merged = merge_patch(r.log, patches[txn]);
    ASSERT_TRUE(merged.ok()) << "txn " << txn << ": " << merged.error();
    r.has[txn] = true;
  };
  std::function<void(Replica&, std::size_t)> bring_ancestors = [&](Replica& r, std::size_t txn) {
    for (uint64_t p : trace.txns[txn].parents) {
      if (r.has[p]) continue;
      bring_ancestors(r, p);
      receive(r, p);
    }
  };

  for (std::size_t i = 0; i < trace.txns.size(); ++i) {
    const auto& txn = trace.txns[i];
    Replica& r = replicas[txn.agent];
    bring_ancestors(r, i);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_FALSE(r.branch.merge(r.log, r.log.version).has_value());
    const Frontier before = r.log.version;
    apply_txn(r.log, r.branch, r.agent, txn);
    if (::testing::Test::HasFatalFailure()) return;
    patches[i] = encode_patch(r.log, worker_options(), before);
    r.has[i] = true;
  }
  for (Replica& r : replicas) {
    for (std::size_t i = 0; i < trace.txns.size(); ++i)
      if (!r.has[i]) {
        receive(r, i);
        if (::testing::Test::HasFatalFailure()) return;
      }
    EXPECT_EQ(r.log.branch_at(r.log.version)->text(), trace.end_content);
    ASSERT_FALSE(r.branch.merge(r.log, r.log.version).has_value());
    EXPECT_EQ(r.branch.text(), trace.end_content);
  }
}

TEST(PatchRoundTrip, FriendsforeverReplicasConverge) {
  const auto trace = velmar::testing::load_trace(velmar::testing::trace_path("friendsforever"));
  ASSERT_TRUE(trace.concurrent);
  replay_concurrent(trace);
}

}  // namespace
}  // namespace sorvane
