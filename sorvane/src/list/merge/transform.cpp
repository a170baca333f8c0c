/*
 * Plans by walking the history back from both versions, which gives the common version, the
 * conflict spans to replay and the new spans to yield. next() hands out new operations at their
 * recorded positions while they directly follow current_. At the first that does not, it switches
 * for good to a MergeTracker, which replays the conflict spans and then places the remaining
 * operations. Span lists are in descending Time order, so the oldest work sits at the back.
 * Running out of operations or meeting an OutsideDocument error sets finished_, and from then on
 * next() returns the empty step.
 */
#include "list/merge/transform.hpp"

#include <queue>
#include <utility>
#include <vector>

#include "rope/utf8.hpp"

namespace sorvane {

namespace {

enum class Side : uint8_t { OnlyFrom = 0, OnlyTo = 1, Shared = 2 };

// A frontier in the walk: its largest Time, with the rest of its Times as `others`.
struct WalkEntry {
  Time time = ROOT_TIME;
  Frontier others;
  Side side = Side::OnlyFrom;
};

// The greatest entry first: by Time with the root lowest, then an entry with others above
// one without, then by side.
struct HeapLess {
  bool operator()(const WalkEntry& a, const WalkEntry& b) const {
    Time ka = a.time + 1, kb = b.time + 1;  // the root wraps to 0
    if (ka != kb) return ka < kb;
    // The entry with others surfaces first, so compute_plan splits it and the single it leaves can
    // merge with the plain entry of the same Time.
    bool oa = !a.others.empty(), ob = !b.others.empty();
    if (oa != ob) return !oa;
    return a.side < b.side;
  }
};

WalkEntry single(Time t, Side side) {
  WalkEntry e;
  e.time = t;
  e.side = side;
  return e;
}

// A frontier {3, 7, 9} becomes Time 9 with others {3, 7}; an empty one becomes the root.
WalkEntry entry_of(const Frontier& f, Side side) {
  WalkEntry e = single(f.empty() ? ROOT_TIME : f.back(), side);
  if (f.size() > 1) e.others = Frontier(std::span<const Time>(f.times().data(), f.size() - 1));
  return e;
}

}  // namespace

TransformIter TransformIter::prepare(const OpLog& log, const Frontier& from, const Frontier& to,
                                     std::optional<uint64_t> from_len) {
  return TransformIter(log, from, to, from_len);
}

TransformIter::TransformIter(const OpLog& log, const Frontier& from, const Frontier& to,
                             std::optional<uint64_t> from_len)
    : log_(&log), to_(to), current_(from), doc_len_(from_len) {
  compute_plan(from, true);
}

TransformIter::TransformIter(TransformIter&&) noexcept = default;
TransformIter& TransformIter::operator=(TransformIter&&) noexcept = default;
TransformIter::~TransformIter() = default;

void TransformIter::compute_plan(const Frontier& from, bool keep_new) {
  const History& h = log_->history;
  conflict_.clear();
  if (keep_new) new_.clear();

  if (from == to_) {
    common_ = from;
    return;
  }
  if (from.size() <= 1 && to_.size() <= 1) {
    // Versions on one line need no heap. ROOT_TIME + 1 wraps to 0, so going from the root to {4}
    // along a line makes 0..5 new.
    Time d = from.empty() ? ROOT_TIME : from[0];
    Time f = to_.empty() ? ROOT_TIME : to_[0];
    if (h.descends_linearly(d, f)) {
      push_desc_span(conflict_, Span{f + 1, d + 1});
      common_ = to_;
      return;
    }
    if (h.descends_linearly(f, d)) {
      if (keep_new) push_desc_span(new_, Span{d + 1, f + 1});
      common_ = from;
      return;
    }
  }

  // Shared operations also count as conflict: both versions have them, but they lie above the
  // common version, so the tracker must replay them.
  auto emit = [&](Span s, Side side) {
    if (side == Side::OnlyTo) {
      if (keep_new) push_desc_span(new_, s);
    } else {
      push_desc_span(conflict_, s);
    }
  };

  std::priority_queue<WalkEntry, std::vector<WalkEntry>, HeapLess> heap;
  heap.push(entry_of(from, Side::OnlyFrom));
  heap.push(entry_of(to_, Side::OnlyTo));
  for (;;) {
    WalkEntry e = heap.top();
    heap.pop();
    if (e.time == ROOT_TIME) {
      common_ = Frontier::root();
      return;
    }
    Side side = e.side;
    while (!heap.empty() && heap.top().time == e.time && heap.top().others == e.others) {
      if (heap.top().side != side) side = Side::Shared;
      heap.pop();
    }
    // No other branch is pending, so this entry, others included, is where the two versions meet.
    if (heap.empty()) {
      common_ = e.others;
      common_.push_unsorted(e.time);
      common_.sort();
      return;
    }
    if (!e.others.empty()) {
      for (Time x : e.others) heap.push(single(x, side));
      heap.push(single(e.time, side));
      continue;
    }

    const HistoryRun& run = h.find_known(e.time);
    Time end = e.time + 1;
    bool met = false;
    // Entries in the same run are absorbed from the top down. With a run 0..10, an OnlyFrom entry
    // at 9 and an OnlyTo entry at 5, 6..10 is emitted as OnlyFrom, end becomes 6 and the side
    // Shared. If the heap is then empty, the common version is {5}; if only entries below the run
    // remain, 0..6 follows as Shared.
    while (!heap.empty() && heap.top().time != ROOT_TIME && heap.top().time >= run.span.start) {
      WalkEntry x = heap.top();
      heap.pop();
      if (x.time + 1 < end) {
        emit(Span{x.time + 1, end}, side);
        end = x.time + 1;
      }
      if (x.side != side) side = Side::Shared;
      // These Times are known to belong to x's side only, so they do not take the merged side.
      for (Time y : x.others) heap.push(single(y, x.side));
      if (heap.empty()) {
        common_ = Frontier{end - 1};
        met = true;
        break;
      }
    }
    if (met) return;
    emit(Span{run.span.start, end}, side);
    heap.push(entry_of(run.parents, side));
  }
}

TransformStep TransformIter::fast_item(const OpWithContent& item) {
  const OpRun& op = item.run.op;
  if (doc_len_) {
    // An insert may sit exactly at the end, but a delete must end within the length, which keeps
    // the subtraction below from wrapping. At length 5, an insert at 5 passes and a delete of 4..6
    // is refused.
    bool inside = op.kind == OpKind::Insert ? op.loc.start <= *doc_len_ : op.loc.end <= *doc_len_;
    if (!inside) {
      finished_ = true;
      return OutsideDocument{
          .time = item.run.time, .kind = op.kind, .pos = op.loc.start, .len = op.len(), .doc_len = *doc_len_};
    }
    if (op.kind == OpKind::Insert) {
      *doc_len_ += op.len();
    } else {
      *doc_len_ -= op.len();
    }
  }
  return std::optional<TransformedOp>(
      TransformedOp{op, item.run.time, TransformOutcome::apply(op.loc.start)});
}

// The outcomes of this replay are dropped, because the document at current_ already contains these
// operations; only the tracker's state is wanted.
std::optional<OutsideDocument> TransformIter::build_tracker() {
  tracker_ = std::make_unique<MergeTracker>();
  TxnWalker conflict_walk(log_->history, conflict_, common_);
  while (auto walk = conflict_walk.next()) {
    for (Span s : walk->retreat) tracker_->retreat(s);
    // The list is descending, so reading it backwards re-applies an insert before the deletes that
    // hit it.
    for (auto it = walk->advance.rbegin(); it != walk->advance.rend(); ++it) tracker_->advance(*it);
    OpIter ops = log_->iter_range(walk->consume.start, walk->consume.end);
    while (auto item = ops.next_with_content()) {
      KeyedOpRun run = item->run;
      std::string_view text = item->content.value_or(std::string_view{});
      for (;;) {
        RemoteSpan agent_run = log_->remote_span_of(run.time, run.time + run.len());
        ApplyResult r = tracker_->apply_op(*log_, agent_run.agent, run.op, run.time, agent_run.len());
        if (auto* err = std::get_if<OutsideDocument>(&r)) return *err;
        uint64_t k = std::get<Applied>(r).consumed;
        if (k >= run.len()) break;
        // The cut turns k characters into an offset in text and must be taken while run is still
        // whole, before it becomes its own rest.
        size_t cut = run.op.content_pos ? run.op.text_offset(k, text) : 0;
        run = run.truncate(k, text);
        text = text.substr(cut);
      }
    }
  }
  // From here on the tracker refuses positions beyond the real document.
  SORVANE_CHECK(!doc_len_ || tracker_->set_document_len(*doc_len_),
                "assertion failed: document length agrees with its version");
  // The tracker's view stands where the replay ended, so the walker must start there for its first
  // retreat and advance to fit.
  walker_.emplace(log_->history, new_, conflict_walk.version());
  return std::nullopt;
}

TransformStep TransformIter::transform(OpWithContent item) {
  KeyedOpRun& run = item.run;
  uint64_t n = run.len();
  RemoteSpan agent_run = log_->remote_span_of(run.time, run.time + n);
  uint64_t max = std::min<uint64_t>(agent_run.len(), n);
  ApplyResult r = tracker_->apply_op(*log_, agent_run.agent, run.op, run.time, max);
  if (auto* err = std::get_if<OutsideDocument>(&r)) {
    finished_ = true;
    return *err;
  }
  Applied applied = std::get<Applied>(r);
  uint64_t k = applied.consumed;
  if (k < n) {
    std::string_view text = item.content.value_or(std::string_view{});
    size_t cut = run.op.content_pos ? run.op.text_offset(k, text) : 0;
    KeyedOpRun rest = run.truncate(k, text);
    std::optional<std::string_view> rest_text;
    if (item.content) rest_text = text.substr(cut);
    // The rest is handed back so that the following call transforms it before a walk step moves
    // the tracker's view. If 4 of 10 characters were applied, this step yields those 4 and the
    // other 6 come next.
    op_iter_->push_back(OpWithContent{rest, rest_text});
  }
  return std::optional<TransformedOp>(TransformedOp{run.op, run.time, applied.outcome});
}

TransformStep TransformIter::next() {
  if (finished_) return std::optional<TransformedOp>();
  const History& h = log_->history;

  while (fast_ok_) {
    if (op_iter_) {
      if (auto item = op_iter_->next()) return fast_item(*item);
      op_iter_.reset();
    }
    if (new_.empty()) {
      finished_ = true;
      return std::optional<TransformedOp>();
    }
    Span s = new_.back();
    const HistoryRun& r = h.find_known(s.start);
    if (r.parents_at(s.start) == current_) {
      // These operations directly follow what the document shows, so their recorded
      // positions are already right.
      new_.pop_back();
      // With s = 10..20 and a run ending at 15, 15..20 goes back on the list, 10..15 is read and
      // current_ becomes {14}.
      Time e = std::min(r.span.end, s.end);
      if (e < s.end) new_.push_back(Span{e, s.end});
      current_ = Frontier{e - 1};
      fast_done_ = true;
      op_iter_.emplace(log_->iter_range(s.start, e));
      auto item = op_iter_->next();
      SORVANE_CHECK(item.has_value(), "assertion failed: fast-path span has operations");
      return fast_item(*item);
    }
    fast_ok_ = false;
    // Operations already yielded are now part of the document, so the conflict must be planned
    // again from current_ for the tracker to include them. new_ is kept, as it already holds just
    // what is left.
    if (fast_done_) compute_plan(current_, false);
  }

  if (!tracker_) {
    if (auto err = build_tracker()) {
      finished_ = true;
      return *err;
    }
  }

  for (;;) {
    if (op_iter_) {
      if (auto item = op_iter_->next()) return transform(std::move(*item));
      op_iter_.reset();
    }
    std::optional<TxnWalk> walk = walker_->next();
    if (!walk) {
      finished_ = true;
      return std::optional<TransformedOp>();
    }
    for (Span s : walk->retreat) tracker_->retreat(s);
    for (auto it = walk->advance.rbegin(); it != walk->advance.rend(); ++it) tracker_->advance(*it);
    SORVANE_CHECK(!walk->consume.is_empty(), "assertion failed: !walk.consume.is_empty()");
    current_.advance_by_known_span(h, walk->consume);
    op_iter_.emplace(log_->iter_range(walk->consume.start, walk->consume.end));
  }
}

}  // namespace sorvane
