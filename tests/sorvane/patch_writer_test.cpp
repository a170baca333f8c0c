/*
 * Edits documents through Doc, encodes their logs and checks what the writer produces. Some tests
 * compare exact bytes, either a whole patch or the payload of one chunk reached by walking down
 * from the top level. Others merge the patch into a second log and compare text or length, which
 * also exercises the reader. Versions passed to the encoder belong to the log being encoded, so
 * each is taken from that log before the edits the patch should carry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/decode_tools.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "patch_support.hpp"

namespace sorvane {
namespace {

using namespace sorvane::testing;
using CT = ChunkType;

// A log and its branch, edited by named agents.
struct Doc {
  // An edit goes through the branch and is recorded in the log, so the two advance together. A
  // patch merged into the log alone leaves the branch behind until branch.merge is called.
  OpLog log;
  Branch branch;

  // Asking for a name again gives the same agent, so the helpers below can look it up for each
  // edit without starting a new numbering.
  AgentId agent(std::string_view name) { return *log.intern_agent(name); }
  void insert(std::string_view who, uint64_t pos, std::string_view text) {
    // ASSERT_TRUE leaves this helper but not the test that called it, so a test goes on after a
    // failed edit and is still reported as failed.
    ASSERT_TRUE(branch.insert(log, agent(who), pos, text).ok());
  }
  void del(std::string_view who, uint64_t start, uint64_t end) {
    ASSERT_TRUE(branch.del(log, agent(who), start, end).ok());
  }
};

// The top-level chunk types of a patch, in order, and the payload of the one asked for.
std::vector<uint32_t> top_level_types(const B& patch) {
  // Skips the eight bytes of magic and the version byte, which are not chunks.
  ChunkReader r(std::span<const uint8_t>(patch).subspan(9));
  std::vector<uint32_t> types;
  while (!r.empty()) types.push_back(static_cast<uint32_t>(r.read_chunk().value().type));
  return types;
}

// Follows the path one type per level, passing over chunks of other types. The path has to exist
// in the patch, because the inner loop is left only on a match. The result is a copy and does not
// depend on the patch staying alive.
B payload_in(const B& patch, std::initializer_list<CT> path) {
  ChunkReader r(std::span<const uint8_t>(patch).subspan(9));
  std::span<const uint8_t> found;
  for (CT want : path) {
    for (;;) {
      const Chunk c = r.read_chunk().value();
      if (c.type == want) {
        found = c.payload;
        // Narrows the reader to this chunk, so that the next type is looked for among its children
        // and not among the chunks after it.
        r = ChunkReader(c.payload);
        break;
      }
    }
  }
  return B(found.begin(), found.end());
}

TEST(PatchWriter, ExamplePatchesByteForByte) {
  Doc d;
  d.insert("ab", 0, "hi");
  const B first = encode_patch(d.log, peer_patch_options(), Frontier{});
  const B first_body = {0x51, 0x4F, 0x52, 0x56, 0x45, 0x4C, 0x49, 0x58, 0x00, 0x01, 0x05, 0x03, 0x03, 0x02,
                        0x61, 0x62, 0x0A, 0x00, 0x14, 0x16, 0x18, 0x09, 0x00, 0x0D, 0x03, 0x04, 0x68, 0x69,
                        0x19, 0x01, 0x05, 0x15, 0x02, 0x02, 0x02, 0x16, 0x01, 0x11, 0x17, 0x02, 0x02, 0x01};
  // With the six bytes of the Crc chunk this makes 48, the size the reader test expects for the
  // same patch.
  ASSERT_EQ(first_body.size(), 42u);
  EXPECT_EQ(first, cat({first_body, crc_chunk(first_body)}));

  d.insert("ab", 2, "!");
  // Frontier{1} is the time of the "i", the last operation before this patch. Agent "ab" is named
  // again, since the numbers in a patch refer to its own list of names.
  const B second = encode_patch(d.log, peer_patch_options(), Frontier{1});
  const B second_body = {0x51, 0x4F, 0x52, 0x56, 0x45, 0x4C, 0x49, 0x58, 0x00, 0x01, 0x05, 0x03, 0x03, 0x02,
                         0x61, 0x62, 0x0A, 0x04, 0x0C, 0x02, 0x02, 0x01, 0x14, 0x17, 0x18, 0x08, 0x00, 0x0D,
                         0x02, 0x04, 0x21, 0x19, 0x01, 0x03, 0x15, 0x03, 0x03, 0x01, 0x04, 0x16, 0x01, 0x22,
                         0x17, 0x03, 0x01, 0x05, 0x01};
  EXPECT_EQ(second, cat({second_body, crc_chunk(second_body)}));

  // Nothing new: every required chunk, all empty, and only the start version's agent.
  const B none = encode_patch(d.log, peer_patch_options(), d.log.version);
  const B none_body = {0x51, 0x4F, 0x52, 0x56, 0x45, 0x4C, 0x49, 0x58, 0x00, 0x01, 0x05, 0x03, 0x03, 0x02,
                       0x61, 0x62, 0x0A, 0x04, 0x0C, 0x02, 0x02, 0x02, 0x14, 0x06, 0x15, 0x00, 0x16, 0x00,
                       0x17, 0x00};
  EXPECT_EQ(none, cat({none_body, crc_chunk(none_body)}));

  // An empty log without a doc id names no agent at all.
  OpLog empty;
  EXPECT_EQ(payload_in(encode_patch(empty, peer_patch_options(), {}), {CT::FileInfo}), (B{0x03, 0x00}));
}

TEST(PatchWriter, OpTypeAndPositionTable) {
  struct Case {
    OpRun run;
    uint64_t cursor_before;
    B bytes;
    uint64_t cursor_after;
  };
  // The rows show where the cursor goes and what a jump counts from. The delete of [3,4) is two
  // back from 5 and leaves the cursor at 3. The backward delete of [2,5) is measured from its end,
  // so from cursor 5 it needs no jump, and it ends at 2. The forward delete of [4,7) stays at its
  // start, 4, while the insert of [10,13) moves on to 13.
  const Case cases[] = {
      {{std::nullopt, {7, 8, true}, OpKind::Insert}, 7, {0x00}, 8},
      {{std::nullopt, {3, 4, true}, OpKind::Delete}, 5, {0x2E}, 3},
      {{std::nullopt, {2, 5, false}, OpKind::Delete}, 5, {0x35}, 2},
      {{std::nullopt, {4, 7, true}, OpKind::Delete}, 2, {0x3F, 0x04}, 4},
      {{std::nullopt, {10, 13, true}, OpKind::Insert}, 4, {0x1B, 0x0C}, 13},
  };
  for (const Case& c : cases) {
    Bytes out;
    uint64_t cursor = c.cursor_before;
    write_op_type_and_position(out, c.run, cursor);
    EXPECT_EQ(out, c.bytes) << c.run.loc.start << ".." << c.run.loc.end;
    EXPECT_EQ(cursor, c.cursor_after);
  }
}

TEST(PatchWriter, CompressesTextsOfTwentyBytes) {
  // The limit counts bytes and not characters: ten characters of two bytes each reach 20 and are
  // compressed, while 19 single-byte ones are not.
  for (const auto& [text, compressed] : std::vector<std::pair<std::string, bool>>{
           {std::string(19, 'a'), false},
           {std::string(20, 'a'), true},
           {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // 10 chars
       }) {
    Doc d;
    d.insert("ab", 0, text);
    const B p = encode_patch(d.log, peer_patch_options(), {});
    const auto types = top_level_types(p);
    // The compressed area, type 5, comes before the other top-level chunks, so looking at the
    // first type is enough.
    EXPECT_EQ(types.front() == 5, compressed) << text;
    const B content = payload_in(p, {CT::Patches, CT::PatchContent});
    ChunkReader r(content);
    // Steps over the number in front of the content's chunks; read_chunk would otherwise take it
    // for a chunk type.
    ASSERT_TRUE(r.read_u32().ok());
    EXPECT_EQ(r.read_chunk().value().type, compressed ? CT::ContentCompressed : CT::Content);

    OpLog copy;
    ASSERT_TRUE(merge_patch(copy, p).ok());
    EXPECT_EQ(copy.inserted_text, text);
  }
}

TEST(PatchWriter, OpVersionsEntriesJoinPerAgent) {
  Doc d;
  d.insert("a", 0, "xy");
  d.insert("b", 2, "z");
  d.insert("a", 3, "w");
  // a 0..2, b 0..1, then a 2..3, which continues a's numbering: no jump.
  EXPECT_EQ(payload_in(encode_patch(d.log, peer_patch_options(), {}), {CT::Patches, CT::OpVersions}),
            (B{0x02, 0x02, 0x04, 0x01, 0x02, 0x01}));
  // Continuing runs of one agent are one entry, and all three inserts one position entry.
  Doc solo;
  solo.insert("a", 0, "xy");
  solo.insert("a", 2, "w");
  const B p = encode_patch(solo.log, peer_patch_options(), {});
  EXPECT_EQ(payload_in(p, {CT::Patches, CT::OpVersions}), (B{0x02, 0x03}));
  // One entry for three inserts, 3 * 8 + 1 = 0x19, although they came from two edits.
  EXPECT_EQ(payload_in(p, {CT::Patches, CT::OpTypeAndPosition}), (B{0x19}));
}

TEST(PatchWriter, OptionsShapeThePatch) {
  Doc d;
  d.log.doc_id = "doc-1";
  d.insert("ab", 0, "hello");
  const Frontier before = d.log.version;
  d.del("ab", 1, 3);

  // Only deletes, without deleted text: no PatchContent at all.
  const B deletes = encode_patch(d.log, peer_patch_options(), before);
  // PatchContent would be the first child if it were there, so finding OpVersions in front proves
  // it absent.
  EXPECT_EQ(payload_in(deletes, {CT::Patches}).front(), static_cast<uint8_t>(CT::OpVersions));
  EXPECT_EQ(payload_in(deletes, {CT::FileInfo, CT::DocId}), text_payload("doc-1"));

  EncodeOptions o = peer_patch_options();
  o.user_data = "";
  o.with_start_content = true;
  o.lz4_compress = false;
  const B p = encode_patch(d.log, o, before);
  EXPECT_EQ(payload_in(p, {CT::FileInfo, CT::UserData}), B{});
  // Start content is the text at the version the patch starts from, before the delete, and not the
  // current "hlo".
  EXPECT_EQ(payload_in(p, {CT::StartBranch, CT::Content}), text_payload("hello"));
  OpLog copy;
  // The same options, now from the root, so the receiving empty log gets both the insert and the
  // delete as operations.
  const auto r = merge_patch(copy, encode_patch(d.log, o, {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(copy.doc_id, "doc-1");
  EXPECT_EQ(copy.branch_at(copy.version)->text(), "hlo");
}

TEST(PatchWriter, ConcurrentHistoryRoundTrips) {
  // Two agents edit concurrently from a shared start, then one merges and goes on.
  Doc a, b;
  a.insert("alice", 0, "shared text");
  ASSERT_TRUE(merge_patch(b.log, encode_patch(a.log, peer_patch_options(), {})).ok());
  ASSERT_FALSE(b.branch.merge(b.log, b.log.version).has_value());
  // Saved before the two sides diverge. Each version counts in its own log's times, so base_a goes
  // with a.log and base_b with b.log.
  const Frontier base_a = a.log.version, base_b = b.log.version;
  a.insert("alice", 0, "A: ");
  a.del("alice", 5, 8);
  b.insert("bob", 11, " from bob \xF0\x9F\x99\x82");
  b.del("bob", 0, 1);
  // This patch holds bob's edits alone, as b has not yet seen alice's.
  ASSERT_TRUE(merge_patch(a.log, encode_patch(b.log, peer_patch_options(), base_b)).ok());
  // By now a.log holds bob's edits too, and they come after base_a, so this patch brings them back
  // to b, which has to pass over its own operations.
  ASSERT_TRUE(merge_patch(b.log, encode_patch(a.log, peer_patch_options(), base_a)).ok());
  ASSERT_FALSE(a.branch.merge(a.log, a.log.version).has_value());
  ASSERT_FALSE(b.branch.merge(b.log, b.log.version).has_value());
  // The two logs took in the edits in a different order, so equal texts show that the result does
  // not depend on it.
  EXPECT_EQ(a.branch.text(), b.branch.text());
  a.insert("alice", 0, ">");

  // The whole history into an empty log, and into a log that has part of it.
  OpLog whole;
  const auto r = merge_patch(whole, encode_patch(a.log, peer_patch_options(), {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(whole.branch_at(whole.version)->text(), a.branch.text());
  // This log knows everything except the last ">", so the known operations are skipped and just
  // one is added. The equal lengths below show that none was counted twice.
  ASSERT_TRUE(merge_patch(b.log, encode_patch(a.log, peer_patch_options(), {})).ok());
  EXPECT_EQ(b.log.branch_at(b.log.version)->text(), a.branch.text());
  EXPECT_EQ(b.log.len(), a.log.len());
}

}  // namespace
}  // namespace sorvane
