// Replicas that edit concurrently and merge in many orders end with one text, and every
// version they passed through can be rebuilt. Agents are many, merges rare (deep
// concurrency), names prefixes of each other, and edits include backspace and Delete-key
// runs and multi-operation transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "list/list.hpp"
#include "list/merge/transform.hpp"
#include "rope/rope.hpp"
#include "list/oplog.hpp"

namespace sorvane {
namespace {

// Byte order of these puts a prefix first; "" is the smallest name of all.
const char* const kNames[] = {"a", "ab", "", "b", "aa", "abc", "a\xC3\xA9", "ba"};

class Fleet {
 public:
  Fleet(uint32_t seed, size_t agents, int merge_per_mille) : rng_(seed), merge_rate_(merge_per_mille) {
    for (size_t i = 0; i < agents; ++i) ids_.push_back(log.intern_agent(kNames[i]).value());
    // One more branch than agents: the first agent also edits on a second replica, so its
    // own runs are concurrent with each other.
    branches.resize(agents + 1);
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  void step() {
    size_t i = pick(branches.size());
    Branch& b = branches[i];
    if (static_cast<int>(pick(1000)) < merge_rate_) {
      const Frontier& other = branches[pick(branches.size())].version();
      auto err = b.merge(log, other);
      ASSERT_FALSE(err.has_value()) << err->message;
      return;
    }
    std::vector<TextOp> ops;
    uint64_t len = b.len();
    for (uint64_t k = 0, n = 1 + (pick(4) == 0 ? pick(4) : 0); k < n; ++k) {
      uint64_t roll = pick(10);
      if (roll < 2 && len > 0) {
        // Backspace: single deletes at p, p-1, ...; they join into one backward run.
        uint64_t p = 1 + pick(len);
        uint64_t m = 1 + pick(std::min<uint64_t>(p, 5));
        for (uint64_t j = 0; j < m; ++j) ops.push_back(TextOp::new_delete(p - 1 - j, p - j));
        len -= m;
      } else if (roll < 4 && len > 0) {
        // Delete key held at p, or one range.
        uint64_t p = pick(len);
        uint64_t m = 1 + pick(std::min<uint64_t>(len - p, 4));
        if (pick(2)) {
          for (uint64_t j = 0; j < m; ++j) ops.push_back(TextOp::new_delete(p, p + 1));
        } else {
          ops.push_back(TextOp::new_delete(p, p + m));
        }
        len -= m;
      } else {
        static const char* pieces[] = {"x", "y", "z", "\xC3\xA9", "\xF0\x9F\x98\x80", "12"};
        std::string text;
        for (uint64_t j = 0, n2 = 1 + pick(4); j < n2; ++j) text += pieces[pick(6)];
        // Typing char by char at one place, or one paste.
        uint64_t p = pick(len + 1);
        TextOp op = TextOp::new_insert(p, text);
        ops.push_back(op);
        len += op.len();
      }
    }
    Time first = log.len();
    auto r = b.apply_local(log, ids_[i % ids_.size()], ops);
    ASSERT_TRUE(r.ok()) << to_string(r.error());
    txns.push_back(Span{first, log.len()});
    snapshots.push_back({b.version(), b.text()});
  }

  // The same transactions copied into a new log in another causal order.
  OpLog replica() {
    OpLog out;
    for (size_t i = 0; i < ids_.size(); ++i) out.intern_agent(kNames[i]).value();
    std::vector<size_t> pending(txns.size());
    for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    while (!pending.empty()) {
      std::vector<size_t> ready;
      for (size_t k = 0; k < pending.size(); ++k) {
        Span s = txns[pending[k]];
        Frontier parents = log.history.find_known(s.start).parents_at(s.start);
        if (std::all_of(parents.begin(), parents.end(), [&](Time p) { return map_time(out, p).has_value(); }))
          ready.push_back(k);
      }
      size_t k = ready[pick(ready.size())];
      copy_txn(out, txns[pending[k]]);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return out;
  }

  // The version of this log's `v` in another log that holds the same operations.
  Frontier map_version(const OpLog& out, const Frontier& v) const {
    Frontier f;
    for (Time t : v) f.push_unsorted(*map_time(out, t));
    f.sort();
    return f;
  }

  OpLog log;
  std::vector<Branch> branches;
  std::vector<Span> txns;
  std::vector<std::pair<Frontier, std::string>> snapshots;

 private:
  std::optional<Time> map_time(const OpLog& out, Time t) const {
    AgentSeq id = log.time_to_agent_seq(t);
    return out.agent_seq_to_time(id.agent, id.seq);
  }

  void copy_txn(OpLog& out, Span span) {
    Frontier parents = map_version(out, log.history.find_known(span.start).parents_at(span.start));
    Time first = out.len();
    Time t = first;
    auto it = log.iter_range(span.start, span.end);
    while (auto op = it.next_with_content()) {
      out.push_op(t, op->run.op.loc, op->run.op.kind, op->content);
      t += op->run.len();
    }
    out.assign_agent_span(first, log.remote_span_of(span.start, span.end));
    out.history.insert(parents, Span{first, t});
    out.version.advance_by_span(parents, Span{first, t});
  }

  std::mt19937 rng_;
  int merge_rate_;
  std::vector<AgentId> ids_;
};

std::string text_at(const OpLog& log, const Frontier& v) {
  auto b = log.branch_at(v);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
  return b.ok() ? b.value().text() : "<refused>";
}

TEST(Convergence, ManyAgentsDeepConcurrencyAnyMergeOrder) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Fleet fleet(seed, 2 + seed % 7, seed % 3 == 0 ? 5 : 80);
    for (int s = 0; s < 250; ++s) {
      fleet.step();
      if (testing::Test::HasFatalFailure()) return;
    }

    const std::string final_text = text_at(fleet.log, fleet.log.version);
    for (Branch& b : fleet.branches) {
      ASSERT_FALSE(b.merge(fleet.log, fleet.log.version).has_value());
      EXPECT_EQ(b.text(), final_text);
    }

    // Every version an author saw rebuilds to the text they saw, here and in a log that
    // learned the operations in another order.
    OpLog other = fleet.replica();
    EXPECT_EQ(text_at(other, other.version), final_text);
    for (size_t k = 0; k < fleet.snapshots.size(); k += 5) {
      const auto& [version, text] = fleet.snapshots[k];
      ASSERT_EQ(text_at(fleet.log, version), text) << "snapshot " << k;
      ASSERT_EQ(text_at(other, fleet.map_version(other, version)), text) << "snapshot " << k;
    }

    // The editor's way: take only the first transformed operation, apply it to the text
    // by hand, and move the branch just past it; every step agrees with the branch. (Each
    // step replays the conflicting operations afresh, so only a few seeds do this.)
    for (size_t k = 0; seed % 5 == 0 && k < 2; ++k) {
      Branch b = k == 0 ? Branch() : fleet.log.branch_at(fleet.snapshots[fleet.pick(fleet.snapshots.size())].first).value();
      for (int guard = 0; guard < 100000; ++guard) {
        TransformIter it(fleet.log, b.version(), fleet.log.version, b.len());
        TransformStep step = it.next();
        ASSERT_TRUE(step.ok());
        if (!step.value()) break;
        const TransformedOp op = *step.value();
        Rope text = b.content();
        if (op.outcome.is_apply()) {
          if (op.op.kind == OpKind::Insert) {
            text.insert(op.outcome.pos, *fleet.log.op_content(op.op));
          } else {
            text.remove(op.outcome.pos, op.outcome.pos + op.op.len());
          }
        }
        Frontier next = fleet.log.version_union(b.version(), Frontier{op.time + op.op.len() - 1});
        ASSERT_FALSE(b.merge(fleet.log, next).has_value());
        ASSERT_EQ(b.version(), next);
        ASSERT_EQ(b.text(), text.to_string());
      }
      EXPECT_EQ(b.text(), final_text);
    }

    // A branch that merges random old versions in random order agrees with one built at
    // the union at once.
    for (int q = 0; q < 4; ++q) {
      Branch b;
      Frontier want;
      for (int m = 0; m < 6; ++m) {
        const Frontier& v = fleet.snapshots[fleet.pick(fleet.snapshots.size())].first;
        ASSERT_FALSE(b.merge(fleet.log, v).has_value());
        want = fleet.log.version_union(want, v);
        ASSERT_EQ(b.version(), want);
        ASSERT_EQ(b.text(), text_at(fleet.log, want));
      }
    }
  }
}

// An operation from outside, placed anywhere on a version some author saw, is merged
// exactly when it lies inside the document of its parents; a refused merge leaves the
// branch as it was, whether the operation comes straight after the branch's version or
// beside concurrent edits.
TEST(Convergence, OutsideOperationsAreMergedExactlyWhenInsideTheirDocument) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Fleet fleet(seed, 2 + seed % 5, 60);
    for (int s = 0; s < 80; ++s) {
      fleet.step();
      if (testing::Test::HasFatalFailure()) return;
    }
    for (int q = 0; q < 30; ++q) {
      SCOPED_TRACE(testing::Message() << "query " << q);
      Frontier parents = fleet.snapshots[fleet.pick(fleet.snapshots.size())].first;
      if (q % 3 == 0) parents = fleet.log.version_union(parents, fleet.snapshots[fleet.pick(fleet.snapshots.size())].first);
      const uint64_t doc = fleet.log.branch_at(parents).value().len();
      const bool insert = fleet.pick(2) == 0;
      const uint64_t n = 1 + fleet.pick(3);
      const uint64_t start = fleet.pick(doc + 3);
      const DirectedSpan loc{start, start + n, insert || fleet.pick(2) == 0};
      const bool inside = insert ? start <= doc : loc.end <= doc;

      OpLog log = fleet.log;
      AgentId m = log.intern_agent("mallory").value();
      Time first = log.len();
      std::string text(n, 'm');
      log.push_op(first, loc, insert ? OpKind::Insert : OpKind::Delete,
                  insert ? std::optional<std::string_view>(text) : std::nullopt);
      log.assign_next_seqs(m, first, first + n);
      log.history.insert(parents, Span{first, first + n});
      log.version.advance_by_span(parents, Span{first, first + n});

      // From the op's own parents (no tracker), from every author's version, and from the root.
      std::vector<Branch> from = fleet.branches;
      from.push_back(Branch());
      from.push_back(fleet.log.branch_at(parents).value());
      for (Branch& b : from) {
        const std::string before = b.text();
        const Frontier was = b.version();
        std::optional<MergeError> err;
        ASSERT_NO_THROW(err = b.merge(log, log.version));
        ASSERT_EQ(!err.has_value(), inside) << (err ? err->message : "merged");
        if (err) {
          EXPECT_EQ(err->kind, MergeError::Kind::OutsideDocument);
          EXPECT_EQ(b.text(), before);
          EXPECT_EQ(b.version(), was);
        } else {
          EXPECT_EQ(b.version(), log.version);
          EXPECT_EQ(b.text(), text_at(log, log.version));
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
