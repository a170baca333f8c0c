// Whole editing traces through the patch format: one patch for a whole history, and
// replicas that only ever learn of each other's edits through patches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "patch_support.hpp"
#include "support/patch_replay.hpp"
#include "support/traces.hpp"

namespace sorvane {
namespace {

using namespace sorvane::testing;

void apply_txn(OpLog& log, Branch& branch, AgentId agent, const velmar::testing::TraceTxn& txn) {
  for (const auto& p : txn.patches) {
    if (p.del > 0) {
      ASSERT_TRUE(branch.del(log, agent, p.pos, p.pos + p.del).ok());
    }
    if (!p.ins.empty()) {
      ASSERT_TRUE(branch.insert(log, agent, p.pos, p.ins).ok());
    }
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

  const B patch = encode_patch(log, peer_patch_options(), {});
  OpLog merged;
  const auto r = merge_patch(merged, patch);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, log.version);
  EXPECT_EQ(dump(merged), dump(log));
  EXPECT_EQ(merged.branch_at(merged.version)->text(), trace.end_content);

  // Merging it again is a no-op, and so is an empty patch from the end.
  ASSERT_TRUE(merge_patch(merged, patch).ok());
  ASSERT_TRUE(merge_patch(merged, encode_patch(log, peer_patch_options(), log.version)).ok());
  EXPECT_EQ(dump(merged), dump(log));
}

// One replica per author, each learning of the others' edits only through patches.
void replay_concurrent(const velmar::testing::Trace& trace) {
  const velmar::testing::PatchReplay replay = velmar::testing::replay_by_patches(trace);
  for (const velmar::testing::PatchReplica& r : replay.replicas) {
    EXPECT_EQ(r.log.branch_at(r.log.version)->text(), trace.end_content);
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
