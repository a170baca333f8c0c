#pragma once
// Branch: the document text at one version of an OpLog. Local edits are made on the text
// and recorded in the log as operations of the local agent; operations already in the log
// are brought in with `merge`, which applies the transformed operations to the text.
//
// Contract: the text always reflects `version()` exactly. Every call either succeeds
// whole or fails with an error and changes neither the branch nor the log: local edits
// must lie inside the text (an insert at 0..len() with non-empty valid UTF-8 text, a
// delete of start < end <= len()), and a merge refuses an operation that lies outside the
// text it applies to or whose inserted text the log does not hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontier.hpp"
#include "list/internal_op.hpp"
#include "list/merge/transform.hpp"
#include "list/oplog.hpp"
#include "list/types.hpp"
#include "result.hpp"
#include "rope/rope.hpp"

namespace sorvane {

// Why a local edit was refused.
enum class EditError : uint8_t {
  NoOperations,     // an empty list of operations
  EmptyOperation,   // an insert without text or a delete of nothing
  OutsideText,      // a position beyond the text
  InvalidUtf8,      // inserted text is not valid UTF-8
  BadInsert,        // an insert whose span does not match its text or is not forward
};

std::string_view to_string(EditError e);

struct MergeError {
  enum class Kind : uint8_t {
    UnknownVersion,   // the target names Times the log does not have
    OutsideDocument,  // an operation lies outside the text it applies to
    MissingContent,   // an insert whose text the log does not hold
  };
  Kind kind = Kind::OutsideDocument;
  Time time = 0;  // the operation concerned (not for UnknownVersion)
  std::string message;
};

// A version of a log with the length of its document: all that checking operations
// against a text needs. A replica checks what a patch brings from the version it last
// checked, where its branch may lag far behind the log.
struct CheckedVersion {
  Frontier version;
  uint64_t len = 0;
};

class Branch {
 public:
  Branch() = default;

  uint64_t len() const { return content_.len_chars(); }
  const Frontier& version() const { return version_; }
  Frontier cloned_version() const { return version_; }
  const Rope& content() const { return content_; }
  std::string text() const { return content_.to_string(); }

  // Inserts `text` at `pos`; the Time of the last inserted character.
  Result<Time, EditError> insert(OpLog& log, AgentId agent, uint64_t pos, std::string_view text);
  // Deletes the characters start..end; the Time of the last deletion.
  Result<Time, EditError> del(OpLog& log, AgentId agent, uint64_t start, uint64_t end);
  // Applies operations of one agent, in order, each at positions of the text as the
  // previous ones left it; the Time of the last one. `agent` must be in the log's table.
  Result<Time, EditError> apply_local(OpLog& log, AgentId agent, std::span<const TextOp> ops);

  // Brings the branch to the union of its version and `target`, whose Times may come in
  // any order and include ancestors of each other; a Time the log does not have is refused.
  [[nodiscard]] std::optional<MergeError> merge(const OpLog& log, const Frontier& target);
  // Applies the next step of a TransformIter started at this branch's version, whose
  // earlier steps were all applied here, and moves to `version`: the branch's version
  // united with the step's Times. `text` is the step's inserted text as the log holds it.
  // A replica that hands such steps out one at a time applies each here when it is taken,
  // where a merge to the same version would transform again all that lies before it.
  void apply_step(const TransformedOp& step, std::optional<std::string_view> text, Frontier version);
  // What `merge` would refuse, found without touching the text: a caller that only needs
  // to know whether the branch could take the operations pays no copy of the document.
  [[nodiscard]] std::optional<MergeError> check_merge(const OpLog& log, const Frontier& target) const;
  // The same check for a branch at `from` that is not held: what its merge would refuse,
  // or the version and length it would reach.
  static Result<CheckedVersion, MergeError> check_merge_from(const OpLog& log, const CheckedVersion& from,
                                                             const Frontier& target);

 private:
  struct MergeStep {
    TransformedOp op;
    std::optional<std::string_view> text;
  };
  struct MergePlan {
    std::vector<MergeStep> steps;
    Frontier version;
    uint64_t len = 0;  // of the text at `version`
  };
  // Transforms and checks every operation `merge` would apply, in order; the plan, or the
  // first refusal. With `keep_steps` false only the checks run.
  static Result<MergePlan, MergeError> plan_merge(const OpLog& log, const Frontier& from, uint64_t from_len,
                                                  const Frontier& target, bool keep_steps);

  // Applies one transformed operation to the text (none when a concurrent delete already
  // removed what it deletes).
  void apply_text(const TransformedOp& op, std::optional<std::string_view> text);

  // Records the ops already pushed at first..next as the agent's, on the branch's version.
  Time record_local(OpLog& log, AgentId agent, Time first, Time next);

  Rope content_;
  Frontier version_;
};

}  // namespace sorvane
