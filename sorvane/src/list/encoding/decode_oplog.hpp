#pragma once
// Merging a patch from another replica into a log.
//
// A patch is outside input: every value read from it is checked before it is used, and a
// patch that fails any check is refused with a ParseError, leaving the log exactly as it
// was. Operations the log already knows (a patch seen twice, an echo of the log's own
// edits) are read and passed over. The result is the version the patch describes: its
// start version advanced over all of its operations.

#include <cstdint>
#include <span>

#include "frontier.hpp"
#include "list/encoding/varint.hpp"
#include "list/list.hpp"
#include "list/oplog.hpp"

namespace sorvane {

// Checks the patch's CRC when it carries one.
ParseResult<Frontier> merge_patch(OpLog& log, std::span<const uint8_t> patch);

// The same, with the CRC check optional.
ParseResult<Frontier> merge_patch_with_rollback(OpLog& log, std::span<const uint8_t> patch, bool skip_crc);

// For a replica's own buffer, which must never hold an operation no branch can apply:
// also refuses new inserts without their text (DataMissing) and operations outside the
// document they were made on (InvalidLength), inside the same rollback. `probe` is a
// branch of this log at a version the log had before the call (the caller's own branch);
// it is copied, not changed.
ParseResult<Frontier> merge_patch_strict(OpLog& log, const Branch& probe, std::span<const uint8_t> patch);

// The same check made from one of `from`, versions of this log (with their texts'
// lengths) whose operations are all known to apply: the first that the patch's version
// contains, else the last. A sender's patches follow each other, so the version of the one
// before is where the check walks only what is new; a branch that lags behind the log
// would make every merge check again all that lies between the two. On success from a
// version the patch's contains, `reached` is the patch's version with its text's length
// (a version to check the sender's next patch from); otherwise it is none. `from` must
// not be empty.
ParseResult<Frontier> merge_patch_strict(OpLog& log, std::span<const CheckedVersion> from,
                                         std::optional<CheckedVersion>& reached, std::span<const uint8_t> patch);

}  // namespace sorvane
