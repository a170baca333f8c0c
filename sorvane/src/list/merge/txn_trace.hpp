#pragma once
// TxnWalker: visits a set of Time spans run by run so that each run comes after all of
// its parents inside the set, following chains (a transaction and what directly follows
// it) to their end before returning to a branch point. Each step says which Times to
// apply and how the walker's version moves to the step's parents first.
//
// The spans are a descending list as the history queries produce it; the history must
// know every Time in them.

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <optional>

#include "frontier.hpp"
#include "history.hpp"
#include "list/types.hpp"

namespace sorvane {

struct TxnWalk {
  Span consume;      // Times to apply now
  SpanList retreat;  // descending: in the walker's version, not ancestors of the step
  SpanList advance;  // descending: ancestors of the step missing from the walker's version
  Frontier parents;  // of consume.start
};

class TxnWalker {
 public:
  TxnWalker(const History& history, const SpanList& spans, Frontier start_version);

  std::optional<TxnWalk> next();
  // Where the walk stands: after the last step, [its last Time].
  const Frontier& version() const { return version_; }
  size_t consumed() const { return consumed_; }

 private:
  struct WalkRun {
    Span span;
    size_t history_index;
    absl::InlinedVector<size_t, 4> parents;  // walker runs holding its parents
    bool consumed = false;
  };

  // The walker run holding `t`, if any.
  std::optional<size_t> run_holding(Time t) const;

  const History* history_;
  Frontier version_;
  absl::InlinedVector<WalkRun, 4> runs_;
  absl::InlinedVector<size_t, 4> to_process_;
  size_t consumed_ = 0;
};

}  // namespace sorvane
