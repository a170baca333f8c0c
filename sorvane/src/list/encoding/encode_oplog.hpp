#pragma once
// Writing a patch: the operations a log knows beyond a given version, with who made them,
// where, their text and their causal parents, framed in chunks, the larger texts
// compressed and the whole guarded by a CRC-32C. Every patch this writes is accepted by
// merge_patch on a log that knows the patch's start version.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontier.hpp"
#include "list/oplog.hpp"

namespace sorvane {

struct EncodeOptions {
  std::optional<std::string> user_data;  // written verbatim when present, even when empty
  bool with_start_content = false;       // the text at the start version
  bool with_inserted_text = true;
  bool with_deleted_text = false;
  bool lz4_compress = true;  // texts of 20 bytes or more go to one compressed block
};

// What a replica sends its peers: its operations with the inserted text, without the
// deleted text, long texts compressed. The one preset of those options; it is the defaults.
inline EncodeOptions peer_patch_options() { return EncodeOptions{}; }

// The operations in the history of the log's version and not in that of `from_version`
// (a version of this log). Never fails and never changes the log. Every insert must have
// its text when `with_inserted_text` is set, and `with_start_content` needs the text at
// `from_version` to be buildable; either missing is an engine error (InternalError).
std::vector<uint8_t> encode_patch(const OpLog& log, const EncodeOptions& options, const Frontier& from_version);

// Appends one OpTypeAndPosition entry for `run`, its position relative to `cursor`, and
// moves the cursor past it.
void write_op_type_and_position(std::vector<uint8_t>& out, const OpRun& run, uint64_t& cursor);

}  // namespace sorvane
