#pragma once
// TransformIter: the operations that version `to` of a log has and `from` lacks, one run
// at a time, each with the position at which it applies to the `from` document once every
// earlier item has been applied (or the news that a concurrent delete already removed its
// target). Operations that directly extend what the document shows are yielded with their
// own positions and cost no merge tracker; only a real conflict builds one.
//
// Contract: `from` and `to` are versions of `log`, whose Times it knows; the log must not
// change while the iterator exists. When the caller gives the length of the `from`
// document, an operation that lies outside the document it applies to is refused: `next`
// returns the error and the iterator ends. Without the length only the merge tracker's
// own bounds apply, and a caller must check positions against its text itself.

#include <cstdint>
#include <memory>
#include <optional>

#include "frontier.hpp"
#include "history.hpp"
#include "list/buffered_iter.hpp"
#include "list/internal_op.hpp"
#include "list/merge/merge.hpp"
#include "list/merge/txn_trace.hpp"
#include "list/op_iter.hpp"
#include "list/oplog.hpp"
#include "result.hpp"

namespace sorvane {

struct TransformedOp {
  OpRun op;   // the part of a run transformed in this step; loc as recorded in the log
  Time time = 0;
  TransformOutcome outcome;
};

// One step: an operation, none at the end, or the error that ended the iterator.
using TransformStep = Result<std::optional<TransformedOp>, OutsideDocument>;

class TransformIter {
 public:
  static TransformIter prepare(const OpLog& log, const Frontier& from, const Frontier& to,
                               std::optional<uint64_t> from_len = std::nullopt);
  TransformIter(const OpLog& log, const Frontier& from, const Frontier& to,
                std::optional<uint64_t> from_len = std::nullopt);
  TransformIter(TransformIter&&) noexcept;
  TransformIter& operator=(TransformIter&&) noexcept;
  ~TransformIter();

  TransformStep next();

  // The version reached by the operations yielded so far; `to` united with `from` once
  // the iterator is exhausted.
  const Frontier& current() const { return current_; }
  const Frontier& common() const { return common_; }
  const SpanList& conflict() const { return conflict_; }
  const SpanList& new_ops() const { return new_; }
  // Whether a merge tracker was needed.
  bool used_tracker() const { return tracker_ != nullptr; }

 private:
  using Ops = BufferedIter<OpIter, OpWithContent>;

  // Fills `common` and `conflict` (and `new` when `keep_new`) for from..to.
  void compute_plan(const Frontier& from, bool keep_new);
  std::optional<OutsideDocument> build_tracker();
  TransformStep fast_item(const OpWithContent& item);
  TransformStep transform(OpWithContent item);

  const OpLog* log_;
  Frontier to_;
  Frontier common_;
  SpanList conflict_;
  SpanList new_;
  Frontier current_;
  std::optional<Ops> op_iter_;
  std::unique_ptr<MergeTracker> tracker_;
  std::optional<TxnWalker> walker_;
  std::optional<uint64_t> doc_len_;  // length of the document built so far, when known
  bool fast_ok_ = true;
  bool fast_done_ = false;
  bool finished_ = false;
};

}  // namespace sorvane
