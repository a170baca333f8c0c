#include "list/merge/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "list/oplog.hpp"

namespace sorvane {
namespace {

constexpr Time P = MergeTracker::PLACEHOLDER_START;

// A tracker over a base document, with a log that only knows who made each Time, and the
// document built from the outcomes the tracker returns (what a branch would apply).
struct Sim {
  OpLog log;
  MergeTracker t;
  std::string base;
  std::map<Time, char> chars;
  std::string built;

  explicit Sim(std::string base_text) : base(std::move(base_text)), built(base) {
    EXPECT_TRUE(t.set_document_len(base.size()));
  }

  AgentId agent(std::string_view name) { return log.intern_agent(name).value(); }

  Time take_times(AgentId a, uint64_t n, std::optional<uint64_t> seq) {
    Time t0 = log.len();
    if (seq) {
      log.assign_agent_span(t0, RemoteSpan{Span{*seq, *seq + n}, a});
    } else {
      log.assign_next_seqs(a, t0, t0 + n);
    }
    return t0;
  }

  // Inserts `text` at visible position pos of the present view; returns its first Time.
  Time insert(AgentId a, uint64_t pos, const std::string& text, std::optional<uint64_t> seq = {}) {
    Time t0 = take_times(a, text.size(), seq);
    for (size_t i = 0; i < text.size(); ++i) chars[t0 + i] = text[i];
    OpRun op{std::nullopt, DirectedSpan{pos, pos + text.size(), true}, OpKind::Insert};
    ApplyResult r = t.apply_op(log, a, op, t0, op.len());
    const Applied& ap = std::get<Applied>(r);
    EXPECT_EQ(ap.consumed, text.size());
    EXPECT_TRUE(ap.outcome.is_apply());
    built.insert(ap.outcome.pos, text);
    return t0;
  }

  // Deletes the n visible characters from pos, as one forward or backward run; returns
  // the outcome of each piece the tracker integrated.
  std::vector<Applied> remove(AgentId a, uint64_t pos, uint64_t n, bool fwd = true) {
    Time time = take_times(a, n, std::nullopt);
    OpRun op{std::nullopt, DirectedSpan{pos, pos + n, fwd}, OpKind::Delete};
    std::vector<Applied> pieces;
    while (op.len() > 0) {
      ApplyResult r = t.apply_op(log, a, op, time, op.len());
      const Applied& ap = std::get<Applied>(r);
      pieces.push_back(ap);
      if (ap.outcome.is_apply()) built.erase(ap.outcome.pos, ap.consumed);
      time += ap.consumed;
      // What is left of the run, forward or backward: pos..end-k.
      n -= ap.consumed;
      op.loc = DirectedSpan{pos, pos + n, fwd};
    }
    return pieces;
  }

  char char_of(Time id) const {
    if (id >= P) return id - P < base.size() ? base[id - P] : '\0';
    return chars.at(id);
  }
  // The document of every applied op, and the one the present view shows.
  std::string render(bool visible_only = false) const {
    std::string out;
    t.items().for_each([&](const YjsSpan& r, ItemLeaf*) {
      bool keep = visible_only ? r.state.is_inserted() : !r.was_deleted;
      if (!keep) return;
      for (Time id = r.ids.start; id < r.ids.end; ++id) {
        char c = char_of(id);
        if (c == '\0') return;  // the placeholder beyond the base text
        out.push_back(c);
      }
    });
    return out;
  }
  uint32_t state_of(Time id) const { return t.cursor_at_time(id).run().state.value; }
};

// Document ab; X inserts c between a and b, then o between a and c; Y, having seen only
// ab, inserts y after a. Whatever order the replica learns them in, y lands before o when
// Y's name is smaller, else after c.
TEST(MergeTracker, ConcurrentInsertsPlaceByOriginsAndNames) {
  struct Case {
    const char* x;
    const char* y;
    const char* want;
  } cases[] = {{"bob", "alice", "ayocb"}, {"alice", "bob", "aocyb"}, {"alice", "al", "ayocb"}};
  for (const Case& c : cases) {
    for (bool x_first : {true, false}) {
      SCOPED_TRACE(std::string(c.x) + " vs " + c.y + (x_first ? ", X first" : ", Y first"));
      Sim s("ab");
      AgentId x = s.agent(c.x), y = s.agent(c.y);
      if (x_first) {
        Time tc = s.insert(x, 1, "c");
        s.insert(x, 1, "o");
        s.t.retreat(Span{tc, tc + 2});
        Time ty = s.insert(y, 1, "y");
        s.t.advance(Span{tc, tc + 2});
        (void)ty;
      } else {
        Time ty = s.insert(y, 1, "y");
        s.t.retreat(Span{ty, ty + 1});
        s.insert(x, 1, "c");
        s.insert(x, 1, "o");
        s.t.advance(Span{ty, ty + 1});
      }
      EXPECT_EQ(s.render(), c.want);
      EXPECT_EQ(s.render(true), c.want);
      EXPECT_EQ(s.built, c.want);
      s.t.check_consistency();
    }
  }
}

TEST(MergeTracker, SameAgentRunsAtOnePlaceOrderBySeq) {
  for (bool low_first : {true, false}) {
    Sim s("");
    AgentId x = s.agent("x");
    Time t1 = s.insert(x, 0, low_first ? "a" : "b", low_first ? 0 : 1);
    s.t.retreat(Span{t1, t1 + 1});
    s.insert(x, 0, low_first ? "b" : "a", low_first ? 1 : 0);
    s.t.advance(Span{t1, t1 + 1});
    EXPECT_EQ(s.render(), "ab") << low_first;
    EXPECT_EQ(s.built, "ab") << low_first;
  }
}

TEST(MergeTracker, OriginsAtDocumentEdges) {
  Sim s("xy");
  AgentId a = s.agent("a");
  Time t0 = s.insert(a, 0, "s");
  Time t1 = s.insert(a, 3, "e");
  const YjsSpan& first = s.t.cursor_at_time(t0).run();
  EXPECT_EQ(first.origin_left, ROOT_TIME);
  EXPECT_EQ(first.origin_right, P);
  // At the end of the real text the right origin is where the base text stops.
  const YjsSpan& last = s.t.cursor_at_time(t1).run();
  EXPECT_EQ(last.origin_left, P + 1);
  EXPECT_EQ(last.origin_right, P + 2);
  EXPECT_EQ(s.render(), "sxye");
  EXPECT_EQ(s.built, "sxye");
}

// Two concurrent deletes of one character: the first integrated applies, the second finds
// it already deleted; with both in view the state is 3, and only retreating both shows
// the character again.
TEST(MergeTracker, ConcurrentDoubleDelete) {
  Sim s("abc");
  AgentId x = s.agent("x"), y = s.agent("y");
  std::vector<Applied> d1 = s.remove(x, 1, 1);
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(d1[0].outcome, TransformOutcome::apply(1));
  Time tx = 0;
  s.t.retreat(Span{tx, tx + 1});
  EXPECT_EQ(s.t.visible_len(), 3u);
  std::vector<Applied> d2 = s.remove(y, 1, 1);
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0].outcome, TransformOutcome::already_deleted());
  s.t.advance(Span{tx, tx + 1});
  EXPECT_EQ(s.state_of(P + 1), 3u);
  EXPECT_EQ(s.render(true), "ac");
  s.t.retreat(Span{1, 2});
  EXPECT_EQ(s.state_of(P + 1), 2u);
  EXPECT_EQ(s.render(true), "ac");
  s.t.retreat(Span{0, 1});
  EXPECT_EQ(s.state_of(P + 1), 1u);
  EXPECT_EQ(s.render(true), "abc");
  EXPECT_EQ(s.built, "ac");
}

// A backward delete of 5 over two item runs is integrated in two pieces, each limited to
// the run at the cursor, and its markers record backward item spans.
TEST(MergeTracker, BackwardDeleteOverTwoRuns) {
  Sim s("0123456789");
  AgentId a = s.agent("a");
  Time ins = s.insert(a, 5, "xy");  // 01234xy56789
  Time del = s.log.len();
  std::vector<Applied> pieces = s.remove(a, 2, 5, /*fwd=*/false);  // removes 234xy
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].consumed, 2u);
  EXPECT_EQ(pieces[0].outcome, TransformOutcome::apply(5));
  EXPECT_EQ(pieces[1].consumed, 3u);
  EXPECT_EQ(pieces[1].outcome, TransformOutcome::apply(2));
  EXPECT_EQ(s.render(), "0156789");
  EXPECT_EQ(s.built, "0156789");

  MarkerMap::Entry m0 = s.t.marker_at(del);
  ASSERT_EQ(m0.marker.kind, Marker::Kind::DeletedItems);
  EXPECT_EQ(m0.marker.deleted(), (DirectedSpan{ins, ins + 2, false}));
  EXPECT_EQ(m0.marker.deleted_item_at(m0.offset), ins + 1);  // the first backspace took y
  MarkerMap::Entry m1 = s.t.marker_at(del + 2);
  EXPECT_EQ(m1.marker.deleted(), (DirectedSpan{P + 2, P + 5, false}));
  EXPECT_EQ(m1.marker.deleted_item_at(m1.offset), P + 4);

  // Undoing part of the run brings back exactly the items those Times removed.
  s.t.retreat(Span{del, del + 3});  // y, x, 4
  EXPECT_EQ(s.render(true), "014xy56789");
  s.t.advance(Span{del, del + 3});
  EXPECT_EQ(s.render(true), "0156789");
}

// Positions outside the document at the op's parents are refused, against the real text
// length rather than the placeholder's, and leave both trees untouched.
TEST(MergeTracker, OpOutsideDocumentChangesNothing) {
  struct Case {
    OpKind kind;
    DirectedSpan loc;
    bool ok;
    uint64_t bad_pos;
  } cases[] = {
      {OpKind::Delete, {5, 6, true}, false, 5},   // at the visible length
      {OpKind::Delete, {3, 6, false}, false, 3},  // backspaces starting past it
      {OpKind::Delete, {4, 6, true}, false, 4},   // the second of two deletes at 4
      {OpKind::Delete, {9, 10, true}, false, 9},
      {OpKind::Delete, {6, 2, true}, false, 6},   // a span that ends before it starts
      {OpKind::Insert, {6, 7, true}, false, 6},
      {OpKind::Insert, {5, 6, true}, true, 0},    // at the end is inside
      {OpKind::Delete, {4, 5, true}, true, 0},
      {OpKind::Delete, {0, 5, false}, true, 0},
  };
  for (const Case& c : cases) {
    Sim s("abc");
    AgentId a = s.agent("a");
    s.insert(a, 3, "xy");  // abcxy
    auto snapshot = [&] {
      std::vector<std::tuple<Time, Time, uint32_t, bool>> v;
      s.t.items().for_each([&](const YjsSpan& r, ItemLeaf*) {
        v.emplace_back(r.ids.start, r.ids.end, r.state.value, r.was_deleted);
      });
      std::vector<std::pair<Time, uint64_t>> m;
      s.t.markers().for_each([&](Time k, const Marker& mk) { m.emplace_back(k, mk.len); });
      return std::make_pair(v, m);
    };
    auto before = snapshot();
    Time t0 = s.take_times(a, c.loc.end > c.loc.start ? c.loc.len() : 1, std::nullopt);
    OpRun op{std::nullopt, c.loc, c.kind};
    ApplyResult r = s.t.apply_op(s.log, a, op, t0, op.len());
    EXPECT_EQ(std::holds_alternative<Applied>(r), c.ok) << c.loc.start;
    if (c.ok) continue;
    const OutsideDocument& e = std::get<OutsideDocument>(r);
    EXPECT_EQ(e.pos, c.bad_pos);
    EXPECT_EQ(e.doc_len, 5u);
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(MergeTracker, DocumentLengthMustFitWhatWasApplied) {
  MergeTracker t;
  OpLog log;
  AgentId a = log.intern_agent("a").value();
  log.assign_next_seqs(a, 0, 3);
  OpRun op{std::nullopt, DirectedSpan{0, 3, true}, OpKind::Insert};
  ASSERT_TRUE(std::holds_alternative<Applied>(t.apply_op(log, a, op, 0, 3)));
  EXPECT_FALSE(t.set_document_len(2));  // three characters were inserted
  EXPECT_EQ(t.visible_len(), MergeTracker::PLACEHOLDER_LEN + 3);
  EXPECT_TRUE(t.set_document_len(10));
  EXPECT_EQ(t.visible_len(), 10u);

  // A delete replayed beyond what turns out to be the real text makes the length wrong.
  MergeTracker u;
  log.assign_next_seqs(a, 3, 4);
  OpRun del{std::nullopt, DirectedSpan{5, 6, true}, OpKind::Delete};
  ASSERT_TRUE(std::holds_alternative<Applied>(u.apply_op(log, a, del, 3, 1)));
  EXPECT_FALSE(u.set_document_len(3));
  EXPECT_TRUE(u.set_document_len(5));  // 6 base characters, one deleted
  EXPECT_EQ(u.visible_len(), 5u);
}

// Random editing of one agent: a chain of edits, each made in the view left by the one
// before it.
struct Edit {
  bool ins;
  uint64_t pos;
  std::string text;  // insert
  uint64_t n;        // delete
  bool fwd;
};

struct EditGen {
  std::mt19937_64 rng;
  char next_char = 'a';

  explicit EditGen(uint64_t seed) : rng(seed) {}
  uint64_t rnd(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  // `count` edits made on `view`, which is updated to the text after them.
  std::vector<Edit> chain(std::string& view, int count) {
    std::vector<Edit> out;
    for (int i = 0; i < count; ++i) {
      if (view.empty() || rnd(3) != 0) {
        Edit e{true, rnd(view.size() + 1), "", 0, true};
        for (uint64_t k = 1 + rnd(3); k > 0; --k) {
          e.text.push_back(next_char);
          next_char = next_char == 'z' ? 'A' : next_char == 'Z' ? 'a' : next_char + 1;
        }
        view.insert(e.pos, e.text);
        out.push_back(e);
      } else {
        uint64_t pos = rnd(view.size());
        uint64_t n = 1 + rnd(std::min<uint64_t>(3, view.size() - pos));
        out.push_back(Edit{false, pos, "", n, rnd(2) == 0});
        view.erase(pos, n);
      }
    }
    return out;
  }
};

// Applies edits[from..to) of a chain in the present view; returns their Times.
Span apply_chain(Sim& s, AgentId a, const std::vector<Edit>& edits, size_t from, size_t to) {
  Time start = s.log.len();
  for (size_t i = from; i < to; ++i) {
    const Edit& e = edits[i];
    if (e.ins) {
      s.insert(a, e.pos, e.text);
    } else {
      s.remove(a, e.pos, e.n, e.fwd);
    }
  }
  return Span{start, s.log.len()};
}

// The document of every applied op, checked against what the outcomes built.
std::string converged(Sim& s) {
  std::string doc = s.render();
  EXPECT_EQ(s.render(true), doc);
  EXPECT_EQ(s.built, doc);
  s.t.check_consistency();
  return doc;
}

// Random concurrent branches: each agent edits its own copy of the base text. Applying
// the branches in any order (retreating one before the next) converges, and the
// positions the tracker returns rebuild exactly that document.
TEST(MergeTracker, RandomBranchesConvergeInAnyOrder) {
  const std::vector<std::string> names = {"agent-b", "agent-a", "agent-c"};
  const std::string base = "0123456789";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EditGen gen(round);
    std::vector<std::vector<Edit>> chains;
    for (size_t k = 0; k < names.size(); ++k) {
      std::string view = base;
      chains.push_back(gen.chain(view, 25));
    }
    std::vector<size_t> order = {0, 1, 2};
    std::string first;
    do {
      Sim s(base);
      std::vector<Span> spans;
      for (size_t k : order) {
        spans.push_back(apply_chain(s, s.agent(names[k]), chains[k], 0, chains[k].size()));
        s.t.retreat(spans.back());
      }
      EXPECT_EQ(s.render(true), base);
      for (const Span& sp : spans) s.t.advance(sp);
      std::string doc = converged(s);
      if (first.empty()) first = doc;
      EXPECT_EQ(doc, first) << "order " << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// B forks from A after A's first k edits. Learning all of A before B, or B between A's
// two parts, gives the same document.
TEST(MergeTracker, RandomForkConvergesInBothOrders) {
  const std::string base = "0123456789";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EditGen gen(1000 + round);
    std::string view = base;
    const size_t k = gen.rnd(15);
    std::vector<Edit> a = gen.chain(view, k);
    std::string fork = view;
    std::vector<Edit> a_rest = gen.chain(view, 15);
    a.insert(a.end(), a_rest.begin(), a_rest.end());
    std::vector<Edit> b = gen.chain(fork, 20);
    const bool a_smaller = round % 2 == 0;
    const char* an = a_smaller ? "alpha" : "omega";

    Sim s1(base);
    AgentId a1 = s1.agent(an), b1 = s1.agent("middle");
    Span first = apply_chain(s1, a1, a, 0, k);
    Span rest = apply_chain(s1, a1, a, k, a.size());
    s1.t.retreat(rest);
    apply_chain(s1, b1, b, 0, b.size());
    s1.t.advance(rest);
    (void)first;

    Sim s2(base);
    AgentId b2 = s2.agent("middle"), a2 = s2.agent(an);
    apply_chain(s2, a2, a, 0, k);
    Span bs = apply_chain(s2, b2, b, 0, b.size());
    s2.t.retreat(bs);
    apply_chain(s2, a2, a, k, a.size());
    s2.t.advance(bs);

    EXPECT_EQ(converged(s1), converged(s2));
  }
}

}  // namespace
}  // namespace sorvane
