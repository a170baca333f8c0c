// Fuzzes merging a patch. The first input byte picks the receiving log (empty, one that
// shares part of the history, one that has all of it) and whether the checksum is
// checked; the rest is the patch. A refused patch must leave the log exactly as it was; an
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Logs logs;
  if (size == 0) return 0;
  const OpLog* targets[] = {&logs.empty, &logs.partial, &logs.full};
  OpLog log = *targets[data[0] % 3];
  const bool skip_crc = (data[0] & 4) != 0;
  const std::string before = sorvane::testing::dump(log);
  const auto r = merge_patch_with_rollback(log, std::span<const uint8_t>(data + 1, size - 1), skip_crc);
  if (!r.ok()) {
    check(sorvane::testing::dump(log) == before);
    return 0;
  }
  (void)log.branch_at(log.version);
  EncodeOptions bare;
  bare.with_inserted_text = false;
  OpLog copy;
  const auto again = merge_patch(copy, encode_patch(log, bare, {}));
  check(again.ok() && *again == log.version);
  return 0;
}
