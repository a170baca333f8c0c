// The buffer's CRDT replica as the buffer worker sees it: an operation log holding every
// edit this replica knows, and a branch holding the text the editor is known to have.
// The worker is the only user; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.hpp"
#include "frontier.hpp"

namespace velmar::buffer {

// A version of the buffer: the engine's own, the ascending list of the newest Times it
// contains. The empty list is the root (the empty buffer).
using Frontier = sorvane::Frontier;

// The first operation the branch has not yet seen, transformed to apply to the branch text.
struct PendingOp {
  std::uint64_t time = 0;      // Time of its first character
  std::uint64_t len = 0;       // characters (and Times) it covers
  bool is_insert = false;
  // Where it applies in the branch text; absent when a concurrent deletion already removed
  // every character it deletes.
  std::optional<std::uint64_t> pos;
  // The inserted text (always known in a strict replica) or the deleted text when the
  // patch that brought the operation carried it.
  std::optional<std::string> content;
};

// Why a patch from the server was refused: the decoder's error, in its display form.
struct MergeError {
  std::string message;
};

class BufferReplica {
 public:
  virtual ~BufferReplica() = default;

  // Characters in the branch text.
  virtual std::uint64_t len() const = 0;
  // The log's newest version and the branch's version.
  virtual Frontier version() const = 0;
  virtual Frontier local_version() const = 0;

  // Local edits on the branch, recorded as the local agent. The worker clips first:
  // insert needs pos <= len() and non-empty UTF-8 text, remove needs start < end <= len().
  // False when the edit is refused; nothing changed then.
  virtual bool insert(std::uint64_t pos, std::string_view text) = 0;
  virtual bool remove(std::uint64_t start, std::uint64_t end) = 0;

  // The operations the log holds beyond `from`, as one patch (inserted text written,
  // deleted text not written, long text compressed).
  virtual std::vector<std::uint8_t> encode_since(const Frontier& from) const = 0;

  // Merges a patch received from another replica, all or nothing. A patch that does not
  // decode, or whose operations no branch could apply, leaves the log unchanged.
  // The log's newest version after the merge, or why the patch was refused.
  virtual Result<Frontier, MergeError> merge_remote(std::span<const std::uint8_t> patch) = 0;

  // The first operation between the branch's version and the log's newest version, or
  // nothing when the branch is up to date.
  virtual std::optional<PendingOp> first_pending_op() const = 0;

  virtual Frontier version_union(const Frontier& a, const Frontier& b) const = 0;

  // True when `v` names a version of this log: ascending, distinct Times that the log
  // holds, none an ancestor of another. Only such versions may be checked out.
  virtual bool is_valid_version(const Frontier& v) const = 0;

  // Brings the branch to the union of its version and `v`. False (branch unchanged) when
  // an operation on the way cannot be applied to the text.
  virtual bool checkout(const Frontier& v) = 0;

  // The whole branch text.
  virtual std::string text() const = 0;
};

// The replica of a buffer on the text CRDT, with `agent_name` as its local agent.
std::unique_ptr<BufferReplica> make_buffer_replica(std::string_view agent_name);

}  // namespace velmar::buffer
