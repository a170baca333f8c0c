// Fuzzes merging a patch. The first input byte picks the receiving log (empty, one that
// shares part of the history, one that has all of it), whether the checksum is checked
// and whether the merge is the strict one of a replica's own buffer; the rest is the patch. A refused patch must leave the log exactly as it was; an
// accepted one must leave a log that can be written out and read back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "sorvane/patch_support.hpp"

namespace {

using namespace sorvane;

void check(bool ok) {
  if (!ok) std::abort();
}

EncodeOptions all_text() {
  EncodeOptions o;
  o.with_deleted_text = true;
  return o;
}

struct Logs {
  OpLog empty, partial, full;

  Logs() {
    Branch b;
    const AgentId alice = *full.intern_agent("alice");
    check(b.insert(full, alice, 0, "shared start \xC3\xA9\xE2\x82\xAC").ok());
    check(merge_patch(partial, encode_patch(full, all_text(), {})).ok());
    const AgentId carol = *partial.intern_agent("carol");
    Branch pb;
    check(!pb.merge(partial, partial.version).has_value());
    check(pb.insert(partial, carol, 3, "carol").ok());
    check(b.insert(full, alice, 6, "alice wrote this").ok());
    check(b.del(full, alice, 0, 2).ok());
  }
  // Each log's text at its version, the probe of a strict merge.
  const Branch empty_text = *empty.branch_at(empty.version);
  const Branch partial_text = *partial.branch_at(partial.version);
  const Branch full_text = *full.branch_at(full.version);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Logs logs;
  if (size == 0) return 0;
  const OpLog* targets[] = {&logs.empty, &logs.partial, &logs.full};
  const Branch* probes[] = {&logs.empty_text, &logs.partial_text, &logs.full_text};
  OpLog log = *targets[data[0] % 3];
  const bool skip_crc = (data[0] & 4) != 0;
  const bool strict = (data[0] & 8) != 0;
  const std::string before = sorvane::testing::dump(log);
  const std::span<const uint8_t> patch(data + 1, size - 1);
  const auto r = strict ? merge_patch_strict(log, *probes[data[0] % 3], patch)
                        : merge_patch_with_rollback(log, patch, skip_crc);
  if (!r.ok()) {
    check(sorvane::testing::dump(log) == before);
    return 0;
  }
  if (strict) {
    Branch text = *probes[data[0] % 3];
    check(!text.merge(log, log.version).has_value());
  }
  (void)log.branch_at(log.version);
  EncodeOptions bare;
  bare.with_inserted_text = false;
  OpLog copy;
  const auto again = merge_patch(copy, encode_patch(log, bare, {}));
  check(again.ok() && *again == log.version);
  return 0;
}
