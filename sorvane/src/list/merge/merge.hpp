#pragma once
// MergeTracker: the state with which concurrent operations are placed.
//
// It holds every item (inserted character) of the operations replayed into it, in
// document order, including items that the present view does not show (state 0: their
// insert has been retreated) and items already deleted, each with the neighbours it was
// inserted between. Moving the view through history (`retreat`, `advance`) lets an
// operation be located at the positions its author saw; `apply_op` then integrates it,
// deciding deterministically on every replica where it lands among concurrent inserts and
// at which position of the document being built it applies.
//
// A new tracker holds one placeholder run that stands for the whole document at the
// version the replay starts from, so that document never has to be replayed. Placeholder
// item ids lie above every real Time.
//
// Typical use by the transform:
//   MergeTracker t;                        // view = the common version
//   ...replay the conflicting operations: retreat / advance / apply_op ...
//   t.set_document_len(len);               // len: the text the replay has built (the
//                                          // document at `from`); from now on positions
//                                          // are checked against the real text
//   for each new operation run (time, op) of `agent`:
//     retreat / advance to the op's parents, then
//     auto r = t.apply_op(oplog, agent, op, time, max);
//     if (auto* e = std::get_if<OutsideDocument>(&r)) -> report e->message(), stop
//     auto [consumed, outcome] = std::get<Applied>(r);
//     if consumed < op.len(): the rest (op truncated at consumed, Time time + consumed)
//     goes through apply_op again.
//
// Internal invariant violations (a state-machine precondition, a marker join of two
// kinds, a failed consistency check) go to `internal_error`; they can only follow from an
// inconsistent log, never from a single bad operation.

#include <cstdint>
#include <string>
#include <variant>

#include "list/merge/content_tree.hpp"
#include "list/merge/markers.hpp"
#include "list/merge/yjsspan.hpp"
#include "list/oplog.hpp"
#include "list/types.hpp"

namespace sorvane {

// Where a transformed operation applies in the document being built.
struct TransformOutcome {
  enum class Kind : uint8_t { Apply, AlreadyDeleted };
  Kind kind = Kind::Apply;
  uint64_t pos = 0;  // Apply only: character position

  static TransformOutcome apply(uint64_t pos) { return {Kind::Apply, pos}; }
  static TransformOutcome already_deleted() { return {Kind::AlreadyDeleted, 0}; }
  bool is_apply() const { return kind == Kind::Apply; }
  friend bool operator==(const TransformOutcome&, const TransformOutcome&) = default;
};

struct Applied {
  uint64_t consumed = 0;  // characters of the op integrated, at least 1
  TransformOutcome outcome;
};

// An operation whose position lies outside the document visible at its parents. Only a
// corrupt or hostile patch (or an unchecked local edit) produces one. Nothing was changed.
struct OutsideDocument {
  Time time = 0;
  OpKind kind = OpKind::Insert;
  uint64_t pos = 0;      // loc.start of the op
  uint64_t len = 0;      // characters it was to integrate
  uint64_t doc_len = 0;  // visible length of the document at the op's parents
  std::string message() const;
};

using ApplyResult = std::variant<Applied, OutsideDocument>;

class MergeTracker {
 public:
  // Placeholder item ids: PLACEHOLDER_START..PLACEHOLDER_END, longer than any document.
  static constexpr Time PLACEHOLDER_START = 0x3FFFFFFFFFFFFFFF;
  static constexpr Time PLACEHOLDER_END = 0x7FFFFFFFFFFFFFFD;
  static constexpr uint64_t PLACEHOLDER_LEN = PLACEHOLDER_END - PLACEHOLDER_START;

  MergeTracker();
  MergeTracker(MergeTracker&&) = default;
  MergeTracker& operator=(MergeTracker&&) = default;

  // Tells the tracker the length of the document that its applied operations have built
  // (for the transform: the length of the `from` document once the conflicting
  // operations are replayed). From then on an operation outside the real document is
  // refused; before, only positions beyond the whole placeholder are. False, changing
  // nothing, when the length cannot be right for what was applied.
  bool set_document_len(uint64_t len);

  // Integrates the first min(max, op length) characters of `op` (Time `time`, by
  // `agent`), or fewer for a delete that spans several item runs. The tracker's view
  // must be the op's parents. Fails, changing nothing, when the op lies outside the
  // document visible in that view.
  ApplyResult apply_op(const OpLog& oplog, AgentId agent, const OpRun& op, Time time, uint64_t max);

  // Re-applies the operations of `span` that were applied and then retreated.
  void advance(Span span);
  // Undoes the operations of `span` in the present view.
  void retreat(Span span);

  // The marker entry holding `time`, with its offset and item span (not ROOT_TIME; beyond
  // the map is an internal error).
  MarkerMap::Entry marker_at(Time time) const;
  // The leaf holding item `time`.
  ItemLeaf* leaf_of(Time time) const;
  // Cursor at item `time`, or at the end of the document for ROOT_TIME.
  ItemCursor cursor_at_time(Time time) const;

  // Visible length in the present view, not counting the placeholder beyond the real
  // document (the whole placeholder while the document length is unknown).
  uint64_t visible_len() const;

  const ItemTree& items() const { return items_; }
  const MarkerMap& markers() const { return markers_; }

  // Every run's first id is found in the leaf its marker names. O(runs): runs after each
  // retreat in debug builds only.
  void check_consistency() const;

 private:
  ApplyResult apply_insert(const OpLog& oplog, AgentId agent, const OpRun& op, Time time, uint64_t n);
  ApplyResult apply_delete(const OpRun& op, Time time, uint64_t n);
  // Applies `fn` once to every item whose id lies in ids, run by run.
  template <typename F>
  void for_items(Span ids, F&& fn);
  // The never-deleted position right after item `id` (ROOT_TIME: the start).
  ItemCursor place_after(Time id) const;

  // The items tree placed `run` in `leaf`: its ids now find it there.
  void notify_item_moved(const YjsSpan& run, ItemLeaf* leaf) {
    markers_.replace(run.ids.start, Marker::insert_leaf(run.len(), leaf));
  }
  auto notifier() {
    return [this](const YjsSpan& run, ItemLeaf* leaf) { notify_item_moved(run, leaf); };
  }

  ItemTree items_;
  MarkerMap markers_;
  // How much of the placeholder is real text at the common version.
  uint64_t base_len_ = PLACEHOLDER_LEN;
};

}  // namespace sorvane
