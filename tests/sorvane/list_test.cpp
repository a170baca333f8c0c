/*
 * Exercises Branch and OpLog together: an edit made through a Branch is recorded in the log it is
 * handed, and a merge brings a branch to further versions by applying operations from that log.
 * Branches sharing a log stay concurrent until one merges the other's version. Tests with
 * hand-worked answers come first, then replayed editing traces, then random editing by several
 * agents. The common yardstick is the text built afresh from the log at a version, which must
 * equal what a branch reached through its own edits and merges.
 */
#include "list/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/sorvane_replay.hpp"

namespace sorvane {
namespace {

AgentId agent(OpLog& log, std::string_view name) { return log.intern_agent(name).value(); }

// Returns the Time of the last character inserted, not the first: typing "ab" into an empty log
// takes Times 0 and 1 and returns 1. A refused insert fails the test but lets it run on with
// ROOT_TIME.
Time ins(Branch& b, OpLog& log, AgentId a, uint64_t pos, std::string_view text) {
  auto r = b.insert(log, a, pos, text);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : ROOT_TIME;
}

// The range is half-open and each deleted character takes one Time, so deleting 1..3 in a log of
// length 4 takes Times 4 and 5 and returns 5.
Time del(Branch& b, OpLog& log, AgentId a, uint64_t start, uint64_t end) {
  auto r = b.del(log, a, start, end);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : ROOT_TIME;
}

// The ASSERT leaves only this helper, so after a refused merge the calling test carries on and its
// later checks run against the unmerged branch.
void merge(Branch& b, const OpLog& log, const Frontier& to) {
  auto err = b.merge(log, to);
  ASSERT_FALSE(err.has_value()) << err->message;
}

// Builds a new branch from the log alone, so the result owes nothing to the merges an existing
// branch went through. The refusal marker matches none of the texts the tests expect.
std::string text_at(const OpLog& log, const Frontier& v) {
  auto b = log.branch_at(v);
  EXPECT_TRUE(b.ok());
  return b.ok() ? b.value().text() : "<refused>";
}

TEST(Branch, LocalTypingExtendsOneHistoryRun) {
  OpLog log;
  AgentId a = agent(log, "a");
  Branch b;
  EXPECT_EQ(ins(b, log, a, 0, "ab"), 1u);
  EXPECT_EQ(b.text(), "ab");
  EXPECT_EQ(b.version(), Frontier{1});
  EXPECT_EQ(log.len(), 2u);
  ASSERT_EQ(log.op_runs.size(), 1u);
  EXPECT_EQ(log.op_content(log.op_runs[0].op), std::optional<std::string_view>("ab"));
  // Time 1 has Time 0 as its only parent, so both characters fit one history run.
  ASSERT_EQ(log.history.runs.size(), 1u);
  EXPECT_EQ(log.history.runs[0].span, (Span{0, 2}));
  EXPECT_EQ(log.history.runs[0].ancestor_floor, ROOT_TIME);
  EXPECT_EQ(log.history.root_children, RunIndexList({0}));

  EXPECT_EQ(ins(b, log, a, 2, "cd"), 3u);
  // "cd" starts at Time 2 on parent 1, the end of the existing run, so the run grows to 0..4 and
  // no second one appears.
  ASSERT_EQ(log.history.runs.size(), 1u);
  EXPECT_EQ(log.history.runs[0].span, (Span{0, 4}));
  EXPECT_EQ(b.version(), Frontier{3});

  EXPECT_EQ(del(b, log, a, 1, 3), 5u);
  EXPECT_EQ(b.text(), "ad");
  // The two inserts share one op run because "cd" at 2 continues "ab" at 0..2. The delete is a
  // different kind and has to start its own.
  ASSERT_EQ(log.op_runs.size(), 2u);
  EXPECT_EQ(log.op_runs[1].op.kind, OpKind::Delete);
  EXPECT_EQ(log.op_runs[1].op.loc, (DirectedSpan{1, 3, true}));
  EXPECT_FALSE(log.op_runs[1].op.content_pos.has_value());
}

TEST(Branch, LocalEditsOnTopOfUnmergedAndMergedRemoteOps) {
  OpLog log;
  AgentId a = agent(log, "a");
  AgentId r = agent(log, "r");
  Branch local, remote;
  ins(local, log, a, 0, "abcd");         // 0..4
  ins(remote, log, r, 0, "xyz");         // 4..7, concurrent
  // Neither branch has seen the other, so the log's version keeps the last Time of both: 3 for
  // "abcd" and 6 for "xyz".
  EXPECT_EQ(log.version, (Frontier{3, 6}));

  // A local edit that has not seen the remote ops is recorded on the branch's version.
  Time t = ins(local, log, a, 4, "e");   // 7
  EXPECT_EQ(log.history.find_known(t).parents, Frontier{3});
  // Time 7 takes the place of its parent 3, while 6 stays because nothing has been built on it
  // yet.
  EXPECT_EQ(log.version, (Frontier{6, 7}));

  merge(local, log, log.version);
  EXPECT_EQ(local.version(), (Frontier{6, 7}));
  std::string merged = local.text();
  // Only the length is checked, five local characters and three remote ones; the order of the two
  // is left to the comparison with the log below.
  EXPECT_EQ(merged.size(), 8u);

  Time u = ins(local, log, a, 0, "!");
  EXPECT_EQ(log.history.find_known(u).parents, (Frontier{6, 7}));
  EXPECT_EQ(local.version(), Frontier{u});
  EXPECT_EQ(local.text(), "!" + merged);
  EXPECT_EQ(text_at(log, log.version), local.text());
}

TEST(Branch, MergeToAContainedVersionChangesNothing) {
  OpLog log;
  AgentId a = agent(log, "a");
  Branch b;
  ins(b, log, a, 0, "hello");
  del(b, log, a, 0, 1);
  // Tries the branch's own version, a Time in the middle of the typed run, and the empty version
  // at the root. Merging only adds operations, so the delete at Time 5 must survive each of them.
  for (const Frontier& v : {b.version(), Frontier{2}, Frontier{}}) {
    merge(b, log, v);
    EXPECT_EQ(b.text(), "ello");
    EXPECT_EQ(b.version(), Frontier{5});
  }
}

TEST(Branch, RemoteBackspaceRunRemovesWhatSingleDeletesWould) {
  OpLog log;
  AgentId a = agent(log, "a");
  AgentId r = agent(log, "r");
  Branch writer;
  ins(writer, log, a, 0, "abcdefg");
  // Taken before the deletes, so the reader has to apply them through the merge as one run.
  Branch reader = log.branch_at(log.version).value();

  // Each delete sits just left of the one before, so the log joins the three into a single
  // backward run over 3..6. Read as forward deletes at a fixed position, the same span would name
  // the items in the wrong order.
  for (uint64_t p : {5, 4, 3}) del(writer, log, r, p, p + 1);  // backspace over f, e, d
  ASSERT_EQ(log.op_runs.back().op.loc, (DirectedSpan{3, 6, false}));
  merge(reader, log, log.version);
  EXPECT_EQ(reader.text(), "abcg");
  EXPECT_EQ(reader.text(), writer.text());
}

TEST(Branch, ConcurrentInsertsAtOnePlaceOrderByAgentName) {
  // The second pass swaps the names but not the order of interning, so whichever agent made "XX"
  // is interned first both times. The expected text still changes, which shows that the names
  // decide and not the ids.
  for (bool local_first : {true, false}) {
    OpLog log;
    AgentId amy = agent(log, local_first ? "amy" : "zed");
    AgentId zed = agent(log, local_first ? "zed" : "amy");
    Branch base;
    ins(base, log, amy, 0, "ab");
    // Both copies stand at the version of "ab", so the edits below share that parent and are
    // concurrent although they go into one log.
    Branch x = base, y = base;
    ins(x, log, amy, 1, "XX");
    ins(y, log, zed, 1, "YY");
    merge(x, log, log.version);
    merge(y, log, log.version);
    std::string want = local_first ? "aXXYYb" : "aYYXXb";
    EXPECT_EQ(x.text(), want);
    EXPECT_EQ(y.text(), want);
    EXPECT_EQ(text_at(log, log.version), want);
  }
}

TEST(Branch, RefusedLocalEditsChangeNothing) {
  OpLog log;
  AgentId a = agent(log, "a");
  Branch b;
  ins(b, log, a, 0, "abc");
  // The byte C3 opens a two-byte UTF-8 sequence that is never completed, and "xy" holds two
  // characters against a span of one. Both are built by hand as a TextOp to set text and span
  // separately.
  struct Case {
    const char* what;
    std::vector<TextOp> ops;
    EditError want;
  } cases[] = {
      {"no ops", {}, EditError::NoOperations},
      {"insert past the end", {TextOp::new_insert(4, "x")}, EditError::OutsideText},
      {"empty insert", {TextOp::new_insert(1, "")}, EditError::EmptyOperation},
      {"invalid utf-8", {TextOp{std::string("\xC3"), DirectedSpan{0, 1, true}, OpKind::Insert}}, EditError::InvalidUtf8},
      {"span not matching text", {TextOp{std::string("xy"), DirectedSpan{0, 1, true}, OpKind::Insert}}, EditError::BadInsert},
      {"empty delete", {TextOp::new_delete(2, 2)}, EditError::EmptyOperation},
      {"delete past the end", {TextOp::new_delete(2, 4)}, EditError::OutsideText},
      // The second op is checked against the text the first one leaves.
      {"second op outside", {TextOp::new_delete(0, 2), TextOp::new_delete(1, 2)}, EditError::OutsideText},
  };
  // The branch and log are not reset between cases, so anything a refused edit left behind would
  // also fail the cases after it.
  for (const Case& c : cases) {
    auto r = b.apply_local(log, a, c.ops);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    EXPECT_EQ(b.text(), "abc") << c.what;
    EXPECT_EQ(log.len(), 3u) << c.what;
  }
  EXPECT_EQ(b.insert(log, a, 0, "\xFF").error(), EditError::InvalidUtf8);
  EXPECT_EQ(b.del(log, a, 3, 9).error(), EditError::OutsideText);
  EXPECT_EQ(log.len(), 3u);
}

// Records an operation straight into the log, as a patch would, on `parents`.
void push_raw(OpLog& log, AgentId a, const Frontier& parents, DirectedSpan loc, OpKind kind,
              std::optional<std::string_view> text) {
  // Read before anything is recorded, because the same start must serve the op, the sequence
  // numbers, the history and the version.
  Time first = log.len();
  // The position and text are passed on unchecked against any document, so an op outside its text
  // gets into the log and is refused only when a branch merges it.
  log.push_op(first, loc, kind, text);
  log.assign_next_seqs(a, first, first + loc.len());
  log.history.insert(parents, Span{first, first + loc.len()});
  log.version.advance_by_span(parents, Span{first, first + loc.len()});
}

TEST(Branch, MergeRefusesBadOperationsWithoutChangingTheBranch) {
  struct Case {
    const char* what;
    bool concurrent;  // made beside a local edit, so the tracker places it
    DirectedSpan loc;
    OpKind kind;
    std::optional<std::string_view> text;
    MergeError::Kind want;
  } cases[] = {
      {"insert past the end", false, {9, 10, true}, OpKind::Insert, "x", MergeError::Kind::OutsideDocument},
      {"delete past the end", false, {3, 5, true}, OpKind::Delete, std::nullopt, MergeError::Kind::OutsideDocument},
      {"backspace past the end", false, {3, 5, false}, OpKind::Delete, std::nullopt, MergeError::Kind::OutsideDocument},
      {"insert without text", false, {1, 2, true}, OpKind::Insert, std::nullopt, MergeError::Kind::MissingContent},
      {"concurrent insert past the end", true, {9, 10, true}, OpKind::Insert, "x", MergeError::Kind::OutsideDocument},
      {"concurrent delete past the end", true, {4, 5, true}, OpKind::Delete, std::nullopt, MergeError::Kind::OutsideDocument},
      {"concurrent insert without text", true, {1, 2, true}, OpKind::Insert, std::nullopt, MergeError::Kind::MissingContent},
  };
  for (const Case& c : cases) {
    OpLog log;
    AgentId a = agent(log, "a");
    AgentId m = agent(log, "mallory");
    Branch b;
    ins(b, log, a, 0, "abcd");
    // The raw op is made on this version, the text "abcd", even when the branch moves on to
    // "ab__cd". Its position counts in the parents' text: the concurrent delete of 4..5 lies
    // inside the six characters of the branch but outside the four it was made on, so it must be
    // refused.
    Frontier base = b.version();
    if (c.concurrent) ins(b, log, a, 2, "__");
    std::string before = b.text();
    Frontier version = b.version();
    push_raw(log, m, base, c.loc, c.kind, c.text);

    auto err = b.merge(log, log.version);
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->kind, c.want) << c.what << ": " << err->message;
    EXPECT_EQ(b.text(), before) << c.what;
    EXPECT_EQ(b.version(), version) << c.what;
    // Building from nothing has to apply the same bad op, so it must be refused as well.
    EXPECT_FALSE(log.branch_at(log.version).ok()) << c.what;
  }

  OpLog log;
  Branch b;
  // An empty log has no Time 0, so the version itself is unknown.
  auto err = b.merge(log, Frontier{0});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, MergeError::Kind::UnknownVersion);
}

TEST(Branch, MergeTakesAVersionListInAnyShape) {
  OpLog log;
  AgentId a = agent(log, "a");
  AgentId r = agent(log, "r");
  Branch x, y;
  ins(x, log, a, 0, "abc");  // 0..3
  ins(y, log, r, 0, "xy");   // 3..5
  std::string want = text_at(log, {2, 4});
  Frontier odd;
  for (Time t : {4, 1, 2, 4}) odd.push_unsorted(t);  // unsorted, repeated, with an ancestor
  Branch b;
  // Time 1 is an ancestor of 2, so the list stands for the same operations as {2, 4}, and the
  // branch must store that sorted, reduced form.
  merge(b, log, odd);
  EXPECT_EQ(b.version(), (Frontier{2, 4}));
  EXPECT_EQ(b.text(), want);
}

TEST(Branch, HostileOperationsAreRefusedNeverFatal) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    OpLog log;
    AgentId a = agent(log, "a");
    AgentId c = agent(log, "c");
    AgentId m = agent(log, "mallory");
    Branch x, y;
    ins(x, log, a, 0, "hello world");
    ins(y, log, c, 0, "abc");
    // Grows with each operation pushed, so later ones can be built on earlier bad ones and a merge
    // may meet a bad operation deep in its history.
    std::vector<Frontier> versions = {x.version(), y.version()};
    for (int k = 0; k < 12; ++k) {
      // Operations a patch could carry: well-formed, but placed anywhere on any version.
      Frontier parents = versions[pick(versions.size())];
      // Starts run up to 19 against base texts of 11 and 3 characters, which gives a mix of
      // operations that fit and operations that do not.
      uint64_t start = pick(20), n = 1 + pick(3);
      bool del = pick(2) == 0;
      std::string text(n, 'm');
      push_raw(log, m, parents, DirectedSpan{start, start + n, del ? pick(2) == 0 : true},
               del ? OpKind::Delete : OpKind::Insert,
               del || pick(5) == 0 ? std::nullopt : std::optional<std::string_view>(text));
      versions.push_back(Frontier{log.len() - 1});
      // Joins two versions now and then, so that later operations can have several parents.
      if (pick(3) == 0) versions.push_back(log.version_union(versions[pick(versions.size())], versions.back()));
    }
    for (int q = 0; q < 20; ++q) {
      // Starts in turn from nothing, from x and from y, so merges are tried both with and without
      // local text the target may not contain.
      Branch b = q % 3 == 0 ? Branch() : (q % 3 == 1 ? x : y);
      const Frontier& to = q == 0 ? log.version : versions[pick(versions.size())];
      std::string before = b.text();
      Frontier was = b.version();
      // The check alone must refuse exactly what the merge refuses.
      std::optional<MergeError> checked;
      ASSERT_NO_THROW(checked = b.check_merge(log, to));
      std::optional<MergeError> err;
      ASSERT_NO_THROW(err = b.merge(log, to));
      ASSERT_EQ(checked.has_value(), err.has_value());
      if (err) {
        EXPECT_EQ(checked->kind, err->kind);
        EXPECT_EQ(b.text(), before);
        EXPECT_EQ(b.version(), was);
      } else {
        // Compared at the version the branch reached, which can hold more than the target: its own
        // earlier operations stay.
        EXPECT_EQ(b.text(), text_at(log, b.version()));
      }
    }
  }
}

// ---- real editing traces ----

TEST(Traces, AutomergePaperAsLocalEdits) {
  auto trace = velmar::testing::load_trace(velmar::testing::trace_path("automerge-paper"));
  OpLog log;
  Branch b;
  velmar::testing::replay_local(trace, log, b);
  EXPECT_EQ(b.text(), trace.end_content);
  // Local edits on one branch each follow the last, so the whole trace must stay one history run.
  EXPECT_EQ(log.history.runs.size(), 1u);
  EXPECT_EQ(text_at(log, log.version), trace.end_content);
}

TEST(Traces, FriendsforeverConvergesInTwoCausalOrders) {
  auto trace = velmar::testing::load_trace(velmar::testing::trace_path("friendsforever"));
  ASSERT_TRUE(trace.concurrent);
  for (bool latest_first : {false, true}) {
    OpLog log;
    auto order = velmar::testing::causal_order(trace, latest_first);
    // An order that dropped a transaction would otherwise show up only as a puzzling difference in
    // the text.
    ASSERT_EQ(order.size(), trace.txns.size());
    velmar::testing::replay_concurrent(trace, log, order);
    EXPECT_EQ(text_at(log, log.version), trace.end_content) << "latest first: " << latest_first;
  }
}

// ---- random concurrent editing ----

class Sim {
 public:
  // Branch i is edited only under ids_[i], so the two vectors must keep the same length and order.
  Sim(uint32_t seed, int agents) : rng_(seed) {
    for (int i = 0; i < agents; ++i) ids_.push_back(log.intern_agent("agent-" + std::to_string(i)).value());
    branches_.resize(agents);
  }

  // Of ten rolls, two merge, two delete and six insert; a delete rolled on an empty branch becomes
  // an insert. Each edit is noted as one span of Times, found from the log's length before and
  // after it.
  void run(int steps) {
    for (int s = 0; s < steps; ++s) {
      size_t i = pick(branches_.size());
      Branch& b = branches_[i];
      int roll = static_cast<int>(pick(10));
      if (roll < 2) {
        // May pick the branch itself, in which case the merge brings nothing new.
        merge(b, log, branches_[pick(branches_.size())].version());
      } else if (roll < 4 && b.len() > 0) {
        uint64_t start = pick(b.len());
        // Capped at what is left of the text: with 5 characters and a start of 4, only 1 can be
        // deleted.
        uint64_t n = 1 + pick(std::min<uint64_t>(3, b.len() - start));
        Time first = log.len();
        del(b, log, ids_[i], start, start + n);
        txns_.push_back(Span{first, log.len()});
      } else {
        // The pieces include characters of two and three UTF-8 bytes, so byte counts and character
        // counts differ in these texts.
        static const char* pieces[] = {"a", "b", "c", "\xC3\xA9", "\xE2\x82\xAC", "xy"};
        std::string text;
        for (uint64_t k = 0, n = 1 + pick(3); k < n; ++k) text += pieces[pick(6)];
        Time first = log.len();
        ins(b, log, ids_[i], pick(b.len() + 1), text);
        txns_.push_back(Span{first, log.len()});
      }
      snapshots_.push_back({b.version(), b.text()});
    }
  }

  // Draws from 0 to n - 1. n must be at least 1, since 0 would wrap round to the largest value.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // The same operations recorded in another log in another causal order: Times differ,
  // names and sequence numbers do not.
  OpLog replica() {
    std::vector<size_t> order;
    std::vector<bool> done(txns_.size());
    std::vector<size_t> pending(txns_.size());
    for (size_t i = 0; i < txns_.size(); ++i) pending[i] = i;
    OpLog out;
    // Interned in the constructor's order so that an AgentId means the same agent in both logs;
    // the lookups below pass ids from one log straight to the other.
    for (int i = 0; i < static_cast<int>(ids_.size()); ++i) out.intern_agent("agent-" + std::to_string(i)).value();
    // Some transaction is ready on each turn, because parents have smaller Times than their
    // children: the earliest one pending has its parents copied already.
    while (!pending.empty()) {
      // Any transaction whose parents are all copied may go next.
      std::vector<size_t> ready;
      for (size_t k = 0; k < pending.size(); ++k) {
        // A transaction may begin inside a longer history run, so its parents are asked for at its
        // own start and not taken from the run.
        const Frontier parents = log.history.find_known(txns_[pending[k]].start).parents_at(txns_[pending[k]].start);
        bool ok = std::all_of(parents.begin(), parents.end(), [&](Time p) {
          AgentSeq id = log.time_to_agent_seq(p);
          return out.agent_seq_to_time(id.agent, id.seq).has_value();
        });
        if (ok) ready.push_back(k);
      }
      size_t k = ready[pick(ready.size())];
      copy_txn(out, txns_[pending[k]]);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return out;
  }

  OpLog log;
  std::vector<Branch> branches_;
  std::vector<std::pair<Frontier, std::string>> snapshots_;
  std::vector<Span> txns_;

 private:
  // Needs the parents of the span to be in `out` already, as the lookup result is used without a
  // check; replica() picks only transactions for which that holds.
  void copy_txn(OpLog& out, Span span) {
    Frontier parents;
    for (Time p : log.history.find_known(span.start).parents_at(span.start)) {
      AgentSeq id = log.time_to_agent_seq(p);
      parents.push_unsorted(*out.agent_seq_to_time(id.agent, id.seq));
    }
    // The order can flip between logs: parents 3 and 6 here may be Times 9 and 2 there.
    parents.sort();
    Time first = out.len();
    auto it = log.iter_range(span.start, span.end);
    Time t = first;
    while (auto op = it.next_with_content()) {
      out.push_op(t, op->run.op.loc, op->run.op.kind, op->content);
      t += op->run.len();
    }
    // One agent made the whole span in one edit, so a single run of sequence numbers must cover
    // it. The length check guards that.
    RemoteSpan who = log.remote_span_of(span.start, span.end);
    EXPECT_EQ(who.len(), span.len());
    // Keeps the original sequence numbers, because agent and number are how an operation is found
    // again across logs.
    out.assign_agent_span(first, who);
    out.history.insert(parents, Span{first, t});
    out.version.advance_by_span(parents, Span{first, t});
  }

  std::mt19937 rng_;
  std::vector<AgentId> ids_;
};

TEST(Branch, RandomConcurrentEditsConvergeEverywhere) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Sim sim(seed, 2 + seed % 4);
    sim.run(120);

    // Every replica of the one log, whatever it merged in between, ends with one text.
    std::string final_text = text_at(sim.log, sim.log.version);
    for (Branch& b : sim.branches_) {
      merge(b, sim.log, sim.log.version);
      EXPECT_EQ(b.text(), final_text);
    }
    // So does a log that received the operations in another order.
    OpLog other = sim.replica();
    EXPECT_EQ(text_at(other, other.version), final_text);

    // A branch built at an old version shows the text its author saw there.
    for (size_t k = 0; k < sim.snapshots_.size(); k += 7) {
      const auto& [version, text] = sim.snapshots_[k];
      ASSERT_EQ(text_at(sim.log, version), text) << "snapshot " << k;
    }
    // And one built in many small merges, in Time order, agrees with one built at once.
    for (int q = 0; q < 5; ++q) {
      Frontier v = sim.log.version_union(sim.snapshots_[sim.pick(sim.snapshots_.size())].first,
                                         sim.snapshots_[sim.pick(sim.snapshots_.size())].first);
      Branch step;
      for (Span s : sim.txns_) {
        // Testing the last Time is enough, because versions are noted only between transactions
        // and so hold each one whole or not at all. Going in Time order, a transaction's ancestors
        // are merged before it, so each merge adds just that one.
        if (sim.log.history.frontier_contains(v, s.last())) merge(step, sim.log, Frontier{s.last()});
      }
      EXPECT_EQ(step.version(), v);
      EXPECT_EQ(step.text(), text_at(sim.log, v));
    }
  }
}

}  // namespace
}  // namespace sorvane
