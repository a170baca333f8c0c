/*
 * Builds small operation logs by hand and checks how they store, join, split and look up what was
 * recorded. Tests that need edits make them with insert and del, which both go through record, so
 * op runs, seq numbers, history and version grow in step; the last test writes agent assignments
 * directly instead. Expected values mix two units: run positions and Times count characters, while
 * content spans count bytes. No state passes from one test to the next.
 */
#include "list/oplog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

// Records one operation of `agent` on top of the log's whole version, the way a local
// edit does: op run, seq numbers, history and version.
Time record(OpLog& log, AgentId agent, DirectedSpan loc, OpKind kind,
            std::optional<std::string_view> content = std::nullopt) {
  // The new operations take the Times from the log's current end, one per character in loc. loc
  // must not be empty, because the result is the last Time of the span.
  Time first = log.len();
  Time next = first + loc.len();
  log.push_op(first, loc, kind, content);
  log.assign_next_seqs(agent, first, next);
  // Copied before the version moves on: the history row and the advance must both name the version
  // this edit was made on.
  Frontier parents = log.version;
  log.history.insert(parents, Span{first, next});
  log.version.advance_by_span(parents, Span{first, next});
  return next - 1;
}

Time insert(OpLog& log, AgentId agent, uint64_t pos, std::string_view text) {
  TextOp op = TextOp::new_insert(pos, text);
  return record(log, agent, op.loc, OpKind::Insert, op.content_str());
}

Time del(OpLog& log, AgentId agent, uint64_t pos) {
  // A single deletion goes in as forward even when it is part of a backspace; the direction of a
  // run is settled only when a second deletion joins it.
  return record(log, agent, DirectedSpan{pos, pos + 1, true}, OpKind::Delete);
}

AgentId agent(OpLog& log, std::string_view name) { return log.intern_agent(name).value(); }

TEST(OpLogAgents, InterningNumbersNamesInOrderAndKeepsRootOut) {
  OpLog log;
  EXPECT_EQ(log.intern_agent("ROOT").value(), ROOT_AGENT);
  // Asking for ROOT gives the reserved id and adds no row, so the first real name still gets id 0.
  EXPECT_EQ(log.num_agents(), 0u);
  EXPECT_EQ(agent(log, "ana"), 0u);
  EXPECT_EQ(agent(log, "bea"), 1u);
  EXPECT_EQ(agent(log, "ana"), 0u);
  EXPECT_EQ(log.num_agents(), 2u);
  EXPECT_EQ(log.agent_name(ROOT_AGENT), "ROOT");
  EXPECT_EQ(log.agent_name(1), "bea");
  EXPECT_EQ(log.find_agent("bea"), std::optional<AgentId>(1));
  EXPECT_EQ(log.find_agent("ROOT"), std::optional<AgentId>(ROOT_AGENT));
  EXPECT_FALSE(log.find_agent("nobody").has_value());
  EXPECT_THROW(log.agent_name(2), InternalError);
}

TEST(OpLogAgents, InvalidUtf8NameIsRefusedAndChangesNothing) {
  OpLog log;
  agent(log, "a");
  // A byte that never occurs in UTF-8, a two-byte character cut short, and an encoded surrogate.
  for (std::string bad : {std::string("\xFF"), std::string("ab\xC3"), std::string("\xED\xA0\x80")}) {
    auto r = log.intern_agent(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AgentNameError::InvalidUtf8);
  }
  EXPECT_EQ(log.num_agents(), 1u);
  // The refused names used up no ids: the next good name gets 1, straight after "a".
  EXPECT_EQ(agent(log, "b"), 1u);
}

TEST(OpLogAgents, ManyNamesKeepTheirIdsAndTruncateForgetsThem) {
  OpLog log;
  for (int i = 0; i < 20000; ++i) EXPECT_EQ(agent(log, "agent-" + std::to_string(i)), AgentId(i));
  EXPECT_EQ(log.find_agent("agent-12345"), std::optional<AgentId>(12345));
  log.truncate_agents(100);
  EXPECT_EQ(log.num_agents(), 100u);
  EXPECT_FALSE(log.find_agent("agent-12345").has_value());
  // The name held id 12345 before the cut. It now gets the first free id, 100, so neither the old
  // id nor a stale lookup entry survives.
  EXPECT_EQ(agent(log, "agent-12345"), 100u);
}

TEST(OpLog, EmptyLog) {
  OpLog log;
  EXPECT_EQ(log.len(), 0u);
  EXPECT_TRUE(log.version.is_root());
  EXPECT_EQ(log.time_to_agent_seq(ROOT_TIME), (AgentSeq{ROOT_AGENT, 0}));
  EXPECT_EQ(log.remote_span_of(ROOT_TIME, 5), (RemoteSpan{Span{0, 0}, ROOT_AGENT}));
  // Time 0 is not assigned until something is recorded, unlike ROOT_TIME, which resolves even in
  // an empty log.
  EXPECT_THROW(log.time_to_agent_seq(0), InternalError);
}

TEST(OpLog, TypingForwardIsOneRowPerTable) {
  OpLog log;
  AgentId a = agent(log, "a");
  insert(log, a, 0, "a");
  insert(log, a, 1, "b");
  EXPECT_EQ(insert(log, a, 2, "c"), 2u);

  // Each insert starts where the last one ended and has it as its only parent, so every table
  // extends its one row, and the version is just the last Time, 2.
  ASSERT_EQ(log.op_runs.size(), 1u);
  const OpRun& run = log.op_runs[0].op;
  EXPECT_EQ(run.loc, (DirectedSpan{0, 3, true}));
  EXPECT_EQ(log.op_content(run), std::optional<std::string_view>("abc"));
  EXPECT_EQ(log.agents()[a].seq_to_time.size(), 1u);
  EXPECT_EQ(log.agent_assignment.size(), 1u);
  EXPECT_EQ(log.history.runs.size(), 1u);
  EXPECT_EQ(log.version, Frontier{2});
}

// A deletion joins backwards when it hits the position just before the run, or forwards when it
// hits the same position again. In 5, 4, 4 the first two make a backward run over 4..6; the third
// would need position 3 to extend it, so it starts a new row.
TEST(OpLog, DeleteRunsJoinByDirection) {
  struct Case {
    std::vector<uint64_t> positions;
    std::vector<DirectedSpan> runs;
  } cases[] = {
      {{7, 6, 5}, {{5, 8, false}}},             // backspace
      {{5, 5, 5}, {{5, 8, true}}},              // delete key at one place
      {{5, 6}, {{5, 6, true}, {6, 7, true}}},   // does not join
      {{5, 4, 4}, {{4, 6, false}, {4, 5, true}}},
  };
  for (const Case& c : cases) {
    OpLog log;
    AgentId a = agent(log, "a");
    for (uint64_t p : c.positions) del(log, a, p);
    std::vector<DirectedSpan> got;
    for (const auto& r : log.op_runs) {
      got.push_back(r.op.loc);
      EXPECT_EQ(r.op.kind, OpKind::Delete);
      EXPECT_FALSE(r.op.content_pos.has_value());
    }
    EXPECT_EQ(got, c.runs) << "first position " << c.positions[0];
  }
}

TEST(OpRun, TruncateSplitsTextAtCharacterBoundaries) {
  OpLog log;
  AgentId a = agent(log, "a");
  // The literal is split because a hex escape takes in every hex digit after it, and b, c and d
  // are hex digits.
  insert(log, a, 10, "a\xC3\xA9" "bcd");  // second character takes two bytes
  OpRun left = log.op_runs[0].op;
  std::string_view text = *log.op_content(left);
  // The cut is given in characters and has to be turned into bytes through the text: two
  // characters are three bytes here, so content splits at 3 while positions split at 12.
  OpRun right = left.truncate(2, text);
  EXPECT_EQ(left.content_pos, (Span{0, 3}));
  EXPECT_EQ(right.content_pos, (Span{3, 6}));
  EXPECT_EQ(left.loc, (DirectedSpan{10, 12, true}));
  EXPECT_EQ(right.loc, (DirectedSpan{12, 15, true}));
  EXPECT_EQ(*log.op_content(right), "bcd");

  OpRun first = log.op_runs[0].op;
  // The same cut with the roles swapped: the head is returned and the object itself becomes the
  // tail.
  OpRun head = first.truncate_keeping_right(2, text);
  EXPECT_EQ(head, left);
  EXPECT_EQ(first, right);
}

TEST(OpRun, TruncateCutsEveryPositionOfAMixedRun) {
  // Cuts near either end of a run of one-, two-, three- and four-byte characters.
  const std::string typed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xC3\xA9" "b";
  const std::vector<std::string> chars = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z",
                                          "\xC3\xA9", "b"};
  OpLog log;
  AgentId a = agent(log, "a");
  insert(log, a, 0, typed);
  const OpRun run = log.op_runs[0].op;
  const std::string_view text = *log.op_content(run);
  // Starts at 1 and stops before the full length, so neither half is empty. At 4, for example, the
  // head is 1+2+3+4 = 10 bytes and the content splits into 0..10 and 10..14.
  for (std::uint64_t at = 1; at < chars.size(); ++at) {
    std::string head;
    for (std::uint64_t i = 0; i < at; ++i) head += chars[i];
    OpRun left = run;
    OpRun right = left.truncate(at, text);
    EXPECT_EQ(left.content_pos, (Span{0, head.size()})) << at;
    EXPECT_EQ(right.content_pos, (Span{head.size(), typed.size()})) << at;
    EXPECT_EQ(*log.op_content(right), typed.substr(head.size())) << at;
  }
}

// The kept part is what was applied first. A forward delete of 3..8 cut after 2 leaves a rest at
// 3..6, since the text has closed up by then; a backward one removes 7 and 6 first, so it keeps
// 6..8.
TEST(DirectedSpan, TruncateFollowsApplicationOrder) {
  struct Case {
    DirectedSpan run;
    OpKind kind;
    DirectedSpan keeps, rest;
  } cases[] = {
      {{3, 8, true}, OpKind::Insert, {3, 5, true}, {5, 8, true}},
      {{3, 8, true}, OpKind::Delete, {3, 5, true}, {3, 6, true}},
      {{3, 8, false}, OpKind::Delete, {6, 8, false}, {3, 6, false}},
  };
  // Taken by value, since truncate shortens the run in place.
  for (Case c : cases) {
    DirectedSpan rest = c.run.truncate(2, c.kind);
    EXPECT_EQ(c.run, c.keeps);
    EXPECT_EQ(rest, c.rest);
    // Joining the two halves again gives the original run back.
    c.run.append(rest, c.kind);
    EXPECT_EQ(c.run.len(), 5u);
  }
}

TEST(OpIter, ClipsRunsToTheRange) {
  OpLog log;
  AgentId a = agent(log, "a");
  insert(log, a, 0, "hello");  // Times 0..5
  for (int i = 0; i < 3; ++i) del(log, a, 4 - i);  // backspace: Times 5..8, positions 2..5
  insert(log, a, 2, "x\xE2\x82\xACyz");  // Times 8..12

  std::vector<OpWithContent> got;
  // Cuts into the first insert and the last one, with the whole delete run between them. The last
  // keeps two of its four characters, which are four bytes of content.
  auto it = log.iter_range(3, 10);
  while (auto r = it.next_with_content()) got.push_back(*r);
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].run.time, 3u);
  EXPECT_EQ(got[0].run.op.loc, (DirectedSpan{3, 5, true}));
  EXPECT_EQ(got[0].content, std::optional<std::string_view>("lo"));

  EXPECT_EQ(got[1].run.time, 5u);
  EXPECT_EQ(got[1].run.op.loc, (DirectedSpan{2, 5, false}));
  EXPECT_FALSE(got[1].content.has_value());

  EXPECT_EQ(got[2].run.time, 8u);
  EXPECT_EQ(got[2].run.op.loc, (DirectedSpan{2, 4, true}));
  EXPECT_EQ(got[2].content, std::optional<std::string_view>("x\xE2\x82\xAC"));

  // Inside one backward delete run: the middle deletion, at position 3.
  auto mid = log.iter_range(6, 7);
  // The run deletes positions 4, 3, 2 at Times 5, 6, 7, so Time 6 is position 3. Even a single
  // deletion cut from it stays marked backward.
  auto one = mid.next_run();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->time, 6u);
  EXPECT_EQ(one->op.loc, (DirectedSpan{3, 4, false}));
  EXPECT_FALSE(mid.next_run().has_value());

  auto empty = log.iter_range(4, 4);
  EXPECT_FALSE(empty.next_run().has_value());
}

TEST(OpLog, TimesAndRemoteIdsMapBothWays) {
  OpLog log;
  AgentId a = agent(log, "a");
  AgentId b = agent(log, "b");
  insert(log, a, 0, "abcd");  // a 0..4 -> Times 0..4
  insert(log, b, 4, "xy");    // b 0..2 -> Times 4..6
  insert(log, a, 6, "ef");    // a 4..6 -> Times 6..8

  EXPECT_EQ(log.len(), 8u);
  EXPECT_EQ(log.agent_assignment.size(), 3u);
  // The seqs of "a" run on without a break from 0 to 6, but its Times jump from 4 to 6, so they
  // need two rows.
  EXPECT_EQ(log.agents()[a].seq_to_time.size(), 2u);
  for (Time t = 0; t < log.len(); ++t) {
    AgentSeq id = log.time_to_agent_seq(t);
    EXPECT_EQ(log.agent_seq_to_time(id.agent, id.seq), std::optional<Time>(t));
  }
  EXPECT_EQ(log.time_to_agent_seq(7), (AgentSeq{a, 5}));
  EXPECT_EQ(log.agent_seq_to_time(ROOT_AGENT, 0), std::optional<Time>(ROOT_TIME));
  EXPECT_FALSE(log.agent_seq_to_time(b, 2).has_value());

  // Clipped to the agent run holding the Time.
  EXPECT_EQ(log.remote_span_of(0, 10), (RemoteSpan{Span{0, 4}, a}));
  EXPECT_EQ(log.remote_span_of(1, 11), (RemoteSpan{Span{1, 4}, a}));
  // Time 6 is the first of the second run of "a", which starts at seq 4.
  EXPECT_EQ(log.remote_span_of(6, 7), (RemoteSpan{Span{4, 5}, a}));
  EXPECT_EQ(log.remote_span_of(4, 5), (RemoteSpan{Span{0, 1}, b}));
}

TEST(OpLog, RemoteIdsFromOutsideAreCheckedNotTrusted) {
  OpLog log;
  AgentId a = agent(log, "a");
  insert(log, a, 0, "abcd");
  struct Case {
    std::string name;
    uint64_t seq;
    bool ok;
    RemoteIdError err;
  } cases[] = {
      {"a", 3, true, {}},
      {"a", 4, false, RemoteIdError::SeqInFuture},
      {"a", ~0ull, false, RemoteIdError::SeqInFuture},
      {"zed", 0, false, RemoteIdError::UnknownAgent},
  };
  for (const Case& c : cases) {
    auto r = log.remote_to_time(c.name, c.seq);
    ASSERT_EQ(r.ok(), c.ok) << c.name << " " << c.seq;
    // With a single agent, seqs and Times are the same numbers.
    if (c.ok) EXPECT_EQ(r.value(), c.seq);
    else EXPECT_EQ(r.error(), c.err);
  }
  EXPECT_EQ(log.remote_to_time(AgentId{7}, 0).error(), RemoteIdError::UnknownAgent);
  EXPECT_EQ(to_string(RemoteIdError::SeqInFuture), "SeqInFuture");
}

TEST(OpLog, AssignmentsFillingAGapKeepSeparateRows) {
  OpLog log;
  AgentId a = agent(log, "a");
  // A later patch delivers seqs 10..20 first; the Times 0..10 are another agent's.
  AgentId b = agent(log, "b");
  log.assign_agent_span(0, RemoteSpan{Span{0, 10}, b});
  log.assign_agent_span(10, RemoteSpan{Span{10, 20}, a});

  // A seq inside a hole is reported with the whole hole, 0..10, and the offset into it. To
  // remote_to_time it counts as not yet known, although later seqs of "a" are present.
  auto gap = log.agents()[a].seq_to_time.find_sparse(5);
  EXPECT_FALSE(gap.found());
  EXPECT_EQ(gap.gap, (Span{0, 10}));
  EXPECT_EQ(gap.offset, 5u);
  EXPECT_EQ(log.remote_to_time(a, 5).error(), RemoteIdError::SeqInFuture);

  log.assign_agent_span(20, RemoteSpan{Span{0, 10}, a});
  const auto& rows = log.agents()[a].seq_to_time;
  // Rows are ordered by seq, not by arrival. Their seqs meet at 10, but Times 20..30 and 10..20 do
  // not follow on, so they stay apart; seq 5 is then Time 20 + 5 = 25.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SeqRun{Span{20, 30}, 0}));
  EXPECT_EQ(rows[1], (SeqRun{Span{10, 20}, 10}));
  EXPECT_EQ(log.agent_seq_to_time(a, 5), std::optional<Time>(25));
  // Comes from the highest seq held, not from the span assigned last, which ended at 10.
  EXPECT_EQ(log.agents()[a].next_seq(), 20u);

  // The same seqs again are an engine bug, not a second assignment.
  EXPECT_THROW(log.assign_agent_span(30, RemoteSpan{Span{5, 6}, a}), InternalError);
}

}  // namespace
}  // namespace sorvane
