/*
 * Keeps a document text and its version in step with an operation log. A local edit is validated,
 * applied to the text, pushed to the log at the next free Times, and then tied to its agent and
 * parents by record_local. A merge first builds a plan, which runs the transform over the log and
 * checks each step against a running text length, and touches the text only when the plan is
 * complete. The check functions use the same planning and discard the steps.
 */
#include "list/list.hpp"

#include <utility>
#include <vector>

#include "rope/utf8.hpp"

namespace sorvane {

std::string_view to_string(EditError e) {
  switch (e) {
    case EditError::NoOperations: return "NoOperations";
    case EditError::EmptyOperation: return "EmptyOperation";
    case EditError::OutsideText: return "OutsideText";
    case EditError::InvalidUtf8: return "InvalidUtf8";
    case EditError::BadInsert: return "BadInsert";
  }
  return "EditError";
}

// The single-edit forms skip building a TextOp: typing calls them once per keystroke.
Result<Time, EditError> Branch::insert(OpLog& log, AgentId agent, uint64_t pos, std::string_view text) {
  if (text.empty()) return EditError::EmptyOperation;
  std::optional<size_t> chars = utf8::checked_count(text);
  if (!chars) return EditError::InvalidUtf8;
  if (pos > len()) return EditError::OutsideText;
  SORVANE_CHECK(agent < log.num_agents(), "assertion failed: local agent in the table");
  // Read before the push, so the new characters take their Times from the old end of the log on.
  // Positions count characters, not bytes: "né" inserted at 4 covers 4..6 and takes two Times,
  // though it has three bytes.
  const Time first = log.len();
  content_.insert(pos, text);
  log.push_op(first, DirectedSpan{pos, pos + *chars, true}, OpKind::Insert, text);
  return record_local(log, agent, first, first + *chars);
}

Result<Time, EditError> Branch::del(OpLog& log, AgentId agent, uint64_t start, uint64_t end) {
  // A reversed range counts as empty, which also keeps end - start below from wrapping around.
  if (start >= end) return EditError::EmptyOperation;
  if (end > len()) return EditError::OutsideText;
  SORVANE_CHECK(agent < log.num_agents(), "assertion failed: local agent in the table");
  const Time first = log.len();
  content_.remove(start, end);
  log.push_op(first, DirectedSpan{start, end, true}, OpKind::Delete, std::nullopt);
  // A delete takes one Time per character, as an insert does: removing 3..7 uses four.
  return record_local(log, agent, first, first + (end - start));
}

namespace {

// Checks the operations against the text length they meet, in order.
std::optional<EditError> check_local(std::span<const TextOp> ops, uint64_t len) {
  if (ops.empty()) return EditError::NoOperations;
  for (const TextOp& op : ops) {
    if (op.loc.start >= op.loc.end) return EditError::EmptyOperation;
    if (op.kind == OpKind::Delete) {
      if (op.loc.end > len) return EditError::OutsideText;
      // The length moves as if the operation had been applied, so the next one is checked against
      // the text it will meet. With 5 characters, deleting 0..3 leaves 2, and a following insert
      // at 3 is refused.
      len -= op.loc.len();
      continue;
    }
    if (!op.content || op.content->empty()) return EditError::EmptyOperation;
    std::optional<size_t> chars = utf8::checked_count(*op.content);
    if (!chars) return EditError::InvalidUtf8;
    // The span is counted in characters, so it is compared with the character count and not the
    // byte size. It must be forward because apply_local inserts the content as it stands, without
    // the reversal that merging does for backward runs.
    if (*chars != op.loc.len() || !op.loc.fwd) return EditError::BadInsert;
    if (op.loc.start > len) return EditError::OutsideText;
    len += op.loc.len();
  }
  return std::nullopt;
}

}  // namespace

Result<Time, EditError> Branch::apply_local(OpLog& log, AgentId agent, std::span<const TextOp> ops) {
  // The whole list is checked up front, since the loop below changes text and log one operation at
  // a time and has no way to undo them.
  if (auto err = check_local(ops, len())) return *err;
  SORVANE_CHECK(agent < log.num_agents(), "assertion failed: local agent in the table");

  const Time first = log.len();
  Time t = first;
  for (const TextOp& op : ops) {
    if (op.kind == OpKind::Delete) {
      // Forward or backward, a delete run removes exactly the characters of its span.
      content_.remove(op.loc.start, op.loc.end);
      log.push_op(t, op.loc, op.kind, std::nullopt);
    } else {
      content_.insert(op.loc.start, *op.content);
      log.push_op(t, op.loc, op.kind, std::string_view(*op.content));
    }
    // The next operation starts at the Time after this one's last character, so the list fills
    // first..t without gaps.
    t += op.len();
  }
  return record_local(log, agent, first, t);
}

// The common end of insert, del and apply_local, called once the text is changed and the
// operations are pushed. The whole range is recorded as one span, however many operations it
// holds.
Time Branch::record_local(OpLog& log, AgentId agent, Time first, Time next) {
  log.assign_next_seqs(agent, first, next);
  // The new operations are children of what the branch showed, concurrent with anything in
  // the log the branch has not merged.
  log.version.advance_by_span(version_, Span{first, next});
  log.history.insert(version_, Span{first, next});
  // Comes last because the calls above need the old version as the parents of the span. `next` is
  // exclusive: for a span 10..14 the branch ends at Time 13.
  version_.replace_with_single(next - 1);
  return next - 1;
}

namespace {

// Walks from the end and steps back over continuation bytes to the start of each character, so
// that sequences of several bytes stay whole: "aé" becomes "éa".
std::string reversed_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && utf8::is_continuation(text[start])) --start;
    out.append(text.substr(start, end - start));
    end = start;
  }
  return out;
}

}  // namespace

Result<Branch::MergePlan, MergeError> Branch::plan_merge(const OpLog& log, const Frontier& from,
                                                        uint64_t from_len, const Frontier& target,
                                                        bool keep_steps) {
  // Unknown Times are refused before the union or the transform sees them. In a log of length 10
  // the highest valid Time is 9.
  for (Time t : target) {
    if (t >= log.len()) {
      return MergeError{MergeError::Kind::UnknownVersion, t,
                        "version names Time " + std::to_string(t) + " beyond the log's " +
                            std::to_string(log.len())};
    }
  }

  // A target from outside may be unsorted or name ancestors of its other entries; the
  // union of its single Times is the version it means.
  Frontier want = target;
  if (target.size() > 1) {
    want = Frontier::single(target[0]);
    for (size_t i = 1; i < target.size(); ++i) want = log.version_union(want, Frontier::single(target[i]));
  }

  TransformIter it = TransformIter::prepare(log, from, want, from_len);
  MergePlan plan;
  // Everything is checked before the text changes, so a refused merge changes nothing.
  uint64_t doc_len = from_len;
  for (;;) {
    TransformStep step = it.next();
    if (!step.ok()) {
      const OutsideDocument& e = step.error();
      return MergeError{MergeError::Kind::OutsideDocument, e.time, e.message()};
    }
    // An ok step without a value marks the end of the operations, unlike the error above, which
    // refuses the merge.
    if (!step.value()) break;
    const TransformedOp& op = *step.value();
    // With nothing to apply, the operation changes no length and needs no step, but its Times
    // still belong to the version reached.
    if (!op.outcome.is_apply()) continue;
    uint64_t pos = op.outcome.pos;
    uint64_t n = op.op.len();
    std::optional<std::string_view> text;
    if (op.op.kind == OpKind::Delete) {
      // Comparing with the remaining length avoids an overflow in pos + n, and the first test
      // keeps the subtraction from wrapping. With 10 characters, a delete of 4 at position 7 is
      // refused, as only 3 remain.
      if (pos > doc_len || n > doc_len - pos) {
        return MergeError{MergeError::Kind::OutsideDocument, op.time,
                          "delete at position " + std::to_string(pos) + " lies outside the text of length " +
                              std::to_string(doc_len)};
      }
      doc_len -= n;
    } else {
      // Looked up even when the steps are not kept, because a missing text is itself a reason to
      // refuse.
      text = log.op_content(op.op);
      if (!text) {
        return MergeError{MergeError::Kind::MissingContent, op.time,
                          "insert at Time " + std::to_string(op.time) + " has no text in the log"};
      }
      if (pos > doc_len) {
        return MergeError{MergeError::Kind::OutsideDocument, op.time,
                          "insert at position " + std::to_string(pos) + " lies outside the text of length " +
                              std::to_string(doc_len)};
      }
      doc_len += n;
    }
    // The step holds a view of the text, not a copy, so a plan must be used while the log stays
    // unchanged; merge applies it at once.
    if (keep_steps) plan.steps.push_back(MergeStep{op, text});
  }

  plan.version = it.current();
  plan.len = doc_len;
  return plan;
}

std::optional<MergeError> Branch::check_merge(const OpLog& log, const Frontier& target) const {
  auto plan = plan_merge(log, version_, len(), target, false);
  if (!plan.ok()) return plan.error();
  return std::nullopt;
}

Result<CheckedVersion, MergeError> Branch::check_merge_from(const OpLog& log, const CheckedVersion& from,
                                                            const Frontier& target) {
  // Planning needs only a version and a length, so no Branch has to be built, and the result can
  // serve as `from` for the next check.
  auto plan = plan_merge(log, from.version, from.len, target, false);
  if (!plan.ok()) return plan.error();
  const uint64_t len = plan.value().len;
  return CheckedVersion{std::move(plan).value().version, len};
}

// Makes no checks of its own: plan_merge or apply_step has already established that the position
// lies inside the text and that an insert has its text.
void Branch::apply_text(const TransformedOp& op, std::optional<std::string_view> text) {
  if (!op.outcome.is_apply()) return;
  uint64_t pos = op.outcome.pos;
  if (op.op.kind == OpKind::Delete) {
    content_.remove(pos, pos + op.op.len());
  } else if (op.op.loc.fwd) {
    content_.insert(pos, *text);
  } else {
    // A backward run stores its characters in the order of their Times, which is the reverse of
    // how they read in the document: a stored "cba" goes in as "abc".
    content_.insert(pos, reversed_chars(*text));
  }
}

std::optional<MergeError> Branch::merge(const OpLog& log, const Frontier& target) {
  auto plan = plan_merge(log, version_, len(), target, true);
  if (!plan.ok()) return plan.error();
  // The order of the plan must be kept, since each position refers to the text as the earlier
  // steps left it.
  for (const MergeStep& s : plan.value().steps) apply_text(s.op, s.text);
  version_ = std::move(plan).value().version;
  return std::nullopt;
}

void Branch::apply_step(const TransformedOp& step, std::optional<std::string_view> text, Frontier version) {
  if (step.outcome.is_apply()) {
    const uint64_t pos = step.outcome.pos;
    // The bounds are those of plan_merge, but a step outside them here is a broken precondition
    // and not a refusal. Both checks come before the text changes.
    const bool inside = step.op.kind == OpKind::Delete ? pos <= len() && step.op.len() <= len() - pos : pos <= len();
    SORVANE_CHECK(inside, "assertion failed: transformed step lies inside the text");
    SORVANE_CHECK(step.op.kind == OpKind::Delete || text.has_value(), "assertion failed: insert step has its text");
  }
  apply_text(step, text);
  // Taken even when the step had nothing to apply, so that the version still counts its operation
  // as merged.
  version_ = std::move(version);
}

Result<Branch, MergeError> OpLog::branch_at(const Frontier& version) const {
  // The branch starts without text, so this merge has to transform the operations in the history
  // of `version` from the beginning, and its cost grows with that history.
  Branch b;
  if (auto err = b.merge(*this, version)) return *err;
  return b;
}

}  // namespace sorvane
