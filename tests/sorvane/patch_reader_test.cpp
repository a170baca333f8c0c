/*
 * Feeds hand-built binary patches to merge_patch and its strict and rollback variants, then checks
 * the resulting OpLog or the ParseError returned. Small builders assemble each patch chunk by
 * chunk, so a case can spoil one part and keep the rest well formed. State is compared through
 * dump, a text form of a log: equal dumps before and after a merge show that a refused or repeated
 * patch changed nothing. The two sample patches have an order, because kSecond starts from the
 * version that kFirst reaches. The strict tests also pass a branch or a list of checked versions,
 * against which the patch's operations are judged.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <functional>
#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/list.hpp"
#include "patch_support.hpp"

namespace sorvane {
namespace {

using namespace sorvane::testing;
using Kind = ParseError::Kind;
using CT = ChunkType;

// Agent "ab" inserts "hi" at 0 into an empty log, encoded from the root.
const B kFirst = patch_of({
    B{0x01, 0x05, 0x03, 0x03, 0x02, 0x61, 0x62},
    B{0x0A, 0x00},
    B{0x14, 0x16, 0x18, 0x09, 0x00, 0x0D, 0x03, 0x04, 0x68, 0x69, 0x19, 0x01, 0x05, 0x15, 0x02, 0x02,
      0x02, 0x16, 0x01, 0x11, 0x17, 0x02, 0x02, 0x01},
});
// Then "!" at 2, encoded from version [1].
const B kSecond = patch_of({
    B{0x01, 0x05, 0x03, 0x03, 0x02, 0x61, 0x62},
    B{0x0A, 0x04, 0x0C, 0x02, 0x02, 0x01},
    B{0x14, 0x17, 0x18, 0x08, 0x00, 0x0D, 0x02, 0x04, 0x21, 0x19, 0x01, 0x03, 0x15, 0x03, 0x03, 0x01,
      0x04, 0x16, 0x01, 0x22, 0x17, 0x03, 0x01, 0x05, 0x01},
});

// The Patches chunk of a patch built from its parts, for the cases below.
B ops_patch(std::initializer_list<std::string_view> agents, const B& start, const B& contents,
            const B& versions, const B& positions, const B& parents) {
  // `contents` is spliced in as it stands, so {} means no content chunk at all, while versions,
  // positions and parents are wrapped in their chunks even when empty. An empty `start` means the
  // patch is encoded from the root.
  return patch_of({file_info(agents), chunk(CT::StartBranch, start),
                   patches({contents, chunk(CT::OpVersions, versions), chunk(CT::OpTypeAndPosition, positions),
                            chunk(CT::OpParents, parents)})});
}

// "hi" by agent "ab" from the root, with the content chunks given.
B hi_with_content(const B& contents) {
  // Versions, positions and parents are the same bytes as in kFirst, so whatever differs in the
  // outcome comes from `contents`.
  return ops_patch({"ab"}, {}, contents, {0x02, 0x02}, {0x11}, {0x02, 0x01});
}

// `n` one-character inserts by "new", each made from the empty document: n heads.
B concurrent_inserts(uint64_t n) {
  B parents;
  // Each parents entry covers a single operation. One entry covering several would chain them, as
  // in kFirst, where two operations end in the single head 1.
  for (uint64_t i = 0; i < n; ++i) parents = cat({parents, {0x01, 0x01}});
  // One version run and one position run cover all n operations. For n = 2 the position value is 2
  // * 8 + 1 = 17, the 0x11 used for "hi"; for n = 256 it is 2049, which no longer fits in one byte
  // and so goes through varint.
  return ops_patch({"new"}, {}, {}, cat({{0x02}, varint(n)}), varint(n * 8 + 1), parents);
}

// Uses EXPECT because the ASSERT macros return void and cannot be used in a function with a
// result. A failure here is recorded, but the calling test carries on with the log as it is.
OpLog log_with_first() {
  OpLog log;
  const auto r = merge_patch(log, kFirst);
  EXPECT_TRUE(r.ok()) << r.error();
  return log;
}

TEST(PatchReader, FirstExampleIntoEmptyLog) {
  // The three chunks take 7 + 2 + 24 = 33 bytes and the trailing checksum chunk 6, which leaves 9
  // for the magic and protocol version in front. The fixed byte indexes used in later tests rely
  // on this layout.
  EXPECT_EQ(kFirst.size(), 48u);
  OpLog log;
  const auto r = merge_patch(log, kFirst);
  ASSERT_TRUE(r.ok()) << r.error();
  // A frontier names the last operations, not a length: two inserted characters are operations 0
  // and 1, so the head is 1.
  EXPECT_EQ(*r, Frontier{1});
  EXPECT_EQ(dump(log),
            "doc none\n"
            "agent 0 ab: seq 0->0..2\n"
            "assign 0 0:0..2\n"
            "op 0 ins 0..2 fwd bytes 0..2\n"
            "inserted \"hi\"\ndeleted \"\"\n"
            "history 0..2 floor 18446744073709551615 parents children\n"
            "root children 0\n"
            "version 1\n");

  // Merged into the same log, because kSecond starts from version [1], which an empty log does not
  // have.
  const auto second = merge_patch(log, kSecond);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, Frontier{2});
  EXPECT_EQ(log.version, Frontier{2});
  EXPECT_EQ(log.inserted_text, "hi!");
  // The "!" directly follows operation 1 and comes from the same agent with the next sequence
  // number, so it extends the existing runs. A count of 2 would mean that adjoining runs were no
  // longer joined.
  EXPECT_EQ(log.history.runs.size(), 1u);
  EXPECT_EQ(log.agent_assignment.size(), 1u);
}

TEST(PatchReader, KnownOperationsArePassedOver) {
  OpLog log = log_with_first();
  const std::string before = dump(log);
  const auto again = merge_patch(log, kFirst);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, Frontier{1});
  EXPECT_EQ(dump(log), before);

  // An old patch arriving after a newer one changes nothing either.
  ASSERT_TRUE(merge_patch(log, kSecond).ok());
  // The log's head is now 2, while kFirst ends at 1. The dump includes the version, so a head
  // moved back by the older patch would show up here.
  const std::string after_second = dump(log);
  ASSERT_TRUE(merge_patch(log, kFirst).ok());
  ASSERT_TRUE(merge_patch(log, kSecond).ok());
  EXPECT_EQ(dump(log), after_second);
}

TEST(PatchReader, CrcIsOptionalButChecked) {
  // The checksum chunk is the last six bytes: type, length and a four-byte value. Removing all six
  // leaves a patch that ends on a chunk boundary, whereas cutting fewer would leave a broken
  // chunk.
  B without_crc(kFirst.begin(), kFirst.end() - 6);
  OpLog a;
  EXPECT_TRUE(merge_patch(a, without_crc).ok());

  B corrupted = kFirst;
  // Index 26 is 9 header bytes, then 7 and 2 for the first two chunks, then 8 bytes into the
  // third.
  corrupted[26] = 'j';  // "hi" becomes "ji": still a well-formed patch
  OpLog b;
  EXPECT_EQ(merge_patch(b, corrupted).error(), ParseError(Kind::ChecksumFailed));
  EXPECT_EQ(merge_patch(b, corrupted).error().to_string(), "ParseError ChecksumFailed");
  // With true as the last argument, the same bytes are accepted despite the mismatch. The text is
  // then exactly "ji", so the two refused merges into this log left nothing behind.
  EXPECT_TRUE(merge_patch_with_rollback(b, corrupted, true).ok());
  EXPECT_EQ(b.inserted_text, "ji");

  B short_crc = without_crc;
  // The chunk's own length is consistent here, but three bytes are too few for the checksum. That
  // is reported as input running out, not as a mismatch.
  short_crc.insert(short_crc.end(), {0x64, 0x03, 0x01, 0x02, 0x03});
  OpLog c;
  EXPECT_EQ(merge_patch(c, short_crc).error(), ParseError(Kind::UnexpectedEOF));
}

TEST(PatchReader, EveryByteChangeIsRefusedOrHarmless) {
  // Changing any one byte must never crash; a refused patch leaves the log untouched.
  OpLog log = log_with_first();
  const std::string before = dump(log);
  for (std::size_t i = 0; i < kSecond.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all eight bits. None is zero, so each try
    // really alters the byte.
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      B p = kSecond;
      p[i] ^= x;
      // Each try starts from a new copy, so a change that happens to be accepted cannot influence
      // the next one.
      OpLog copy = log;
      const auto r = merge_patch(copy, p);
      if (!r.ok()) {
        EXPECT_EQ(dump(copy), before) << "byte " << i << " ^ " << int(x);
      }
      // Only the Crc chunk's trailing bytes can change without the checksum noticing.
      if (i < kSecond.size() - 6) {
        EXPECT_FALSE(r.ok()) << "byte " << i;
      }
    }
  }
}

struct ErrorCase {
  // Becomes the suffix of the generated test name, so it must be unique among the cases and hold
  // only letters, digits and underscores.
  const char* name;
  // Called inside the test body, so each patch is built only when its own case runs.
  std::function<B()> patch;
  // Most rows give just a Kind, which converts to a ParseError. The comparison covers the whole
  // error, so a missing chunk must also match in its number.
  ParseError error;
};

class PatchReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PatchReaderErrors, RefusedAndLogUnchanged) {
  // A log with operations, a doc id and a gap in an agent's numbering ("cd" has 5..7 only).
  OpLog log = log_with_first();
  // Matters together with the operations already present: a log that has operations refuses a
  // patch for another document, while one without them adopts the patch's id.
  log.doc_id = "y";
  // This patch also starts from the root, so its two operations are concurrent with "hi" and the
  // log ends up with two heads, one per agent.
  ASSERT_TRUE(merge_patch(log, ops_patch({"cd"}, {}, {}, {0x03, 0x02, 0x0A}, {0x11}, {0x02, 0x01})).ok());
  const std::string before = dump(log);
  const auto r = merge_patch(log, GetParam().patch());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error) << r.error();
  // The dump lists agents as well, so an agent name that a refused patch brought in must be gone
  // again.
  EXPECT_EQ(dump(log), before);
}

// `declared` is the uncompressed size written in front of the block. It is separate from the text
// so that a case can claim a size the block does not have.
B compressed_area(std::string_view text, uint64_t declared) {
  std::vector<char> block(LZ4_compressBound(static_cast<int>(text.size())));
  // The buffer has the size given by LZ4_compressBound, which is enough for any input of this
  // length. The result n is the number of bytes written, and only those go into the chunk.
  const int n = LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()),
                                     static_cast<int>(block.size()));
  return chunk(CT::CompressedFieldsLZ4, cat({varint(declared), B(block.begin(), block.begin() + n)}));
}

// Built without ops_patch because the compressed area is a chunk of its own that stands ahead of
// the file info. The content chunk then only refers to text in that area. A `declared` of 2 is
// true, 3 is one more than the block yields, and 1 << 40 is far beyond what so small a block can
// expand to.
B compressed_hi(uint64_t declared) {
  return patch_of({compressed_area("hi", declared), file_info({"ab"}), chunk(CT::StartBranch, {}),
                   patches({chunk(CT::PatchContent,
                                  cat({{0x00}, chunk(CT::ContentCompressed, {0x04, 0x02}),
                                       chunk(CT::ContentIsKnown, {0x05})})),
                            chunk(CT::OpVersions, {0x02, 0x02}), chunk(CT::OpTypeAndPosition, {0x11}),
                            chunk(CT::OpParents, {0x02, 0x01})})});
}

const B kKnownHi = {0x05};
// Covers exactly two operations, the first made from the root and the second following it. Parents
// that cover more or fewer operations than the patch has are an error of their own.
const B kRootParents = {0x02, 0x01};

// InvalidLength stands for many different rules, so a new row needs its other parts well formed to
// reach the rule it is named after.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchReaderErrors,
    ::testing::Values(
        ErrorCase{"SevenBytes", [] { return B(kFirst.begin(), kFirst.begin() + 7); }, Kind::UnexpectedEOF},
        ErrorCase{"WrongMagic", [] { return bytes_of("QORVELIZ\x00"); }, Kind::InvalidMagic},
        ErrorCase{"ProtocolVersion", [] { return cat({B(kPatchMagic.begin(), kPatchMagic.end()), {0x01}}); },
                  Kind::UnsupportedProtocolVersion},
        ErrorCase{"NothingAfterVersion", [] { return cat({B(kPatchMagic.begin(), kPatchMagic.end()), {0x00}}); },
                  Kind::UnexpectedEOF},
        ErrorCase{"FlippedTextByte",
                  [] {
                    B p = kSecond;
                    // Index 30 is 9 header bytes, 7 and 6 for the first two chunks, then 8 into
                    // the third. A space is valid text of the same length, so nothing but the
                    // checksum can reveal the change.
                    p[30] ^= 0x01;  // "!" becomes a space
                    return p;
                  },
                  Kind::ChecksumFailed},
        ErrorCase{"ContentKind2",
                  [] {
                    // The first byte of the content chunk is its kind. The accepted patches here
                    // have 0x00 in that place.
                    return hi_with_content(chunk(CT::PatchContent, cat({{0x02}, chunk(CT::Content, text_payload("hi")),
                                                                        chunk(CT::ContentIsKnown, kKnownHi)})));
                  },
                  Kind::InvalidContent},
        ErrorCase{"TextShorterThanRuns", [] { return hi_with_content(inserted_content("h", kKnownHi)); },
                  Kind::UnexpectedEOF},
        ErrorCase{"TextLongerThanRuns", [] { return hi_with_content(inserted_content("hix", kKnownHi)); },
                  Kind::InvalidContent},
        ErrorCase{"CompressedWithoutArea",
                  [] {
                    // The same content chunk as in compressed_hi, but no compressed area comes
                    // with it.
                    return hi_with_content(chunk(CT::PatchContent, cat({{0x00}, chunk(CT::ContentCompressed, {0x04, 0x02}),
                                                                        chunk(CT::ContentIsKnown, kKnownHi)})));
                  },
                  Kind::CompressedDataMissing},
        ErrorCase{"Lz4ShortOfDeclared", [] { return compressed_hi(3); }, Kind::LZ4DecompressionError},
        ErrorCase{"Lz4ClaimBeyondRatio", [] { return compressed_hi(uint64_t{1} << 40); },
                  Kind::LZ4DecompressionError},
        ErrorCase{"DocIdMismatch",
                  [] {
                    // Carries no operations at all, which shows that the document id alone is
                    // enough for a refusal.
                    return patch_of({chunk(CT::FileInfo, cat({chunk(CT::DocId, text_payload("x")), agent_names({})})),
                                     chunk(CT::StartBranch, {}),
                                     patches({chunk(CT::OpVersions, {}), chunk(CT::OpTypeAndPosition, {}),
                                              chunk(CT::OpParents, {})})});
                  },
                  Kind::DocIdMismatch},
        ErrorCase{"VersionTrailingByte",
                  [] { return ops_patch({"ab"}, chunk(CT::Version, {0x02, 0x01, 0x00}), {}, {}, {}, {}); },
                  Kind::InvalidLength},
        ErrorCase{"VersionSeqUnknown",
                  // A new agent "zz" comes and goes with the refused patch.
                  [] { return ops_patch({"zz", "ab"}, chunk(CT::Version, {0x04, 0x05}), {}, {}, {}, {}); },
                  Kind::BaseVersionUnknown},
        ErrorCase{"VersionNamesRoot",
                  [] { return ops_patch({"ROOT"}, chunk(CT::Version, {0x02, 0x00}), {}, {}, {}, {}); },
                  Kind::BaseVersionUnknown},
        ErrorCase{"VersionEntryTwice",
                  [] { return ops_patch({"ab"}, chunk(CT::Version, {0x03, 0x01, 0x02, 0x01}), {}, {}, {}, {}); },
                  Kind::BaseVersionUnknown},
        ErrorCase{"VersionEntryAncestorOfAnother",
                  [] { return ops_patch({"ab"}, chunk(CT::Version, {0x03, 0x00, 0x02, 0x01}), {}, {}, {}, {}); },
                  Kind::BaseVersionUnknown},
        ErrorCase{"VersionFileAgentUnknown",
                  [] { return ops_patch({"ab"}, chunk(CT::Version, {0x04, 0x00}), {}, {}, {}, {}); },
                  Kind::InvalidLength},
        ErrorCase{"OpVersionsZeroLength",
                  [] { return ops_patch({"ab"}, {}, {}, {0x02, 0x00}, {0x11}, kRootParents); }, Kind::InvalidLength},
        ErrorCase{"OpVersionsRootAgent",
                  [] { return ops_patch({"ROOT"}, {}, {}, {0x02, 0x02}, {0x11}, kRootParents); }, Kind::InvalidLength},
        ErrorCase{"OpVersionsFileAgentUnknown",
                  [] { return ops_patch({"ab"}, {}, {}, {0x04, 0x02}, {0x11}, kRootParents); }, Kind::InvalidLength},
        ErrorCase{"OpVersionsSeqOverflow",
                  [] {
                    // A run of two numbers starting INT64_MAX above the new agent's first one
                    // would end outside the signed 64-bit range.
                    return ops_patch({"new"}, {}, {}, cat({{0x03}, varint(2), varint(encode_signed(INT64_MAX))}),
                                     {0x11}, kRootParents);
                  },
                  Kind::InvalidLength},
        ErrorCase{"OpVersionsSeqBelowZero",
                  [] { return ops_patch({"new"}, {}, {}, {0x03, 0x02, 0x03}, {0x11}, kRootParents); },
                  Kind::InvalidLength},
        ErrorCase{"FastPathReusesSeqs",
                  // The start version is the log's, yet "ab" 0..2 are known already.
                  [] {
                    // Numbers already in the log are normally passed over as known. A patch that
                    // starts at the log's own version has nothing old to repeat, so here the reuse
                    // is an error.
                    return ops_patch({"ab", "cd"}, chunk(CT::Version, {0x03, 0x01, 0x04, 0x06}), {}, {0x02, 0x02},
                                     {0x11}, {0x02, 0x01});
                  },
                  Kind::InvalidLength},
        ErrorCase{"NewOperationsTwice",
                  [] {
                    // The second run steps back to the numbers of the first. Positions and parents
                    // cover all four operations, so the repetition is the only thing wrong.
                    return ops_patch({"new"}, {}, {}, {0x02, 0x02, 0x03, 0x02, 0x05}, {0x11, 0x11},
                                     {0x04, 0x01});
                  },
                  Kind::InvalidLength},
        ErrorCase{"KnownOperationsTwice",
                  [] {
                    // The log already has these operations, and naming them once would be
                    // harmless. Naming them twice within one patch is still refused.
                    return ops_patch({"ab"}, {}, {}, {0x02, 0x02, 0x03, 0x02, 0x05}, {0x11, 0x11},
                                     {0x04, 0x01});
                  },
                  Kind::InvalidLength},
        ErrorCase{"OperationsRunOut", [] { return ops_patch({"new"}, {}, {}, {0x02, 0x03}, {0x11}, {0x03, 0x01}); },
                  Kind::InvalidLength},
        ErrorCase{"ZeroLengthOperation",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x01, 0x11}, kRootParents); },
                  Kind::InvalidLength},
        ErrorCase{"PositionBelowZero",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x01}, {0x1A}, kRootParents); }, Kind::InvalidLength},
        ErrorCase{"PositionOverflow",
                  [] {
                    // From a cursor at 0, the step of INT64_MAX puts the end of a two-character
                    // insert beyond the signed 64-bit range.
                    return ops_patch({"new"}, {}, {}, {0x02, 0x02}, cat({{0x13}, varint(encode_signed(INT64_MAX))}),
                                     kRootParents);
                  },
                  Kind::InvalidLength},
        ErrorCase{"BackspaceBeforeStart",
                  // Three backspaces ending at position 1.
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x03}, {0x37, 0x02}, {0x03, 0x01}); },
                  Kind::InvalidLength},
        ErrorCase{"ParentsZeroLength",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, {0x00, 0x01, 0x02, 0x01}); },
                  Kind::InvalidLength},
        ErrorCase{"ParentsTooLong",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, {0x03, 0x01}); }, Kind::InvalidLength},
        ErrorCase{"ParentsTooShort",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, {0x01, 0x01}); }, Kind::InvalidLength},
        ErrorCase{"ParentDistanceZero",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, {0x01, 0x01, 0x01, 0x00}); },
                  Kind::InvalidLength},
        ErrorCase{"ParentBeforePatch",
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, {0x01, 0x01, 0x01, 0x08}); },
                  Kind::InvalidLength},
        ErrorCase{"ParentIsTheOperationItself",
                  // The patch's own first operation named by (agent, seq) as its parent.
                  [] { return ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, {0x02, 0x05, 0x00}); },
                  Kind::InvalidLength},
        ErrorCase{"ParentUnknown",
                  [] { return ops_patch({"ab"}, chunk(CT::Version, {0x02, 0x01}), {}, {0x03, 0x01, 0x04}, {0x11},
                                        {0x01, 0x05, 0x09}); },
                  Kind::InvalidLength},
        ErrorCase{"ParentTwice",
                  [] {
                    return ops_patch({"ab"}, chunk(CT::Version, {0x02, 0x01}), {}, {0x03, 0x01, 0x04}, {0x22},
                                     {0x01, 0x07, 0x01, 0x05, 0x01});
                  },
                  Kind::InvalidLength},
        ErrorCase{"PatchesTrailingBytes",
                  [] {
                    // Nothing may follow the three required chunks inside Patches. This differs
                    // from StartBranch, where an unknown chunk is skipped.
                    return patch_of({file_info({}), chunk(CT::StartBranch, {}),
                                     patches({chunk(CT::OpVersions, {}), chunk(CT::OpTypeAndPosition, {}),
                                              chunk(CT::OpParents, {}), B{0x07, 0x00}})});
                  },
                  Kind::InvalidLength},
        ErrorCase{"RequiredChunkReplaced",
                  [] {
                    // The expected 22 is 0x16, the type byte that opens the positions chunk in
                    // kFirst. A different chunk in its place counts as the required one being
                    // absent.
                    return patch_of({file_info({}), chunk(CT::StartBranch, {}),
                                     patches({chunk(CT::OpVersions, {}), chunk(CT::TransformedPositions, {}),
                                              chunk(CT::OpParents, {})})});
                  },
                  ParseError::missing_chunk(22)},
        ErrorCase{"TooManyHeads", [] { return concurrent_inserts(300); }, Kind::InvalidLength},
        ErrorCase{"AgentNameTooLong",
                  [] { return patch_of({chunk(CT::FileInfo, chunk(CT::AgentNames, {0x05, 0x61}))}); },
                  Kind::InvalidLength},
        ErrorCase{"AgentNameNotUtf8",
                  [] { return patch_of({chunk(CT::FileInfo, chunk(CT::AgentNames, {0x01, 0xFF}))}); },
                  Kind::InvalidUTF8}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(PatchReader, DocIdAdoptedByALogWithoutOperations) {
  OpLog log;
  log.doc_id = "y";
  const B p = patch_of({chunk(CT::FileInfo, cat({chunk(CT::DocId, text_payload("x")), agent_names({})})),
                        chunk(CT::StartBranch, {}),
                        patches({chunk(CT::OpVersions, {}), chunk(CT::OpTypeAndPosition, {}), chunk(CT::OpParents, {})})});
  const auto r = merge_patch(log, p);
  ASSERT_TRUE(r.ok()) << r.error();
  // A patch without operations leaves the log at the root, which is the empty frontier.
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(log.doc_id, "x");
}

TEST(PatchReader, AcceptedOddities) {
  {
    // Without inserted text, inserts are stored without it.
    OpLog log;
    // The operations still count towards the length; only their link to stored text is absent. The
    // strict merge refuses such a patch with DataMissing.
    ASSERT_TRUE(merge_patch(log, hi_with_content({})).ok());
    ASSERT_EQ(log.op_runs.size(), 1u);
    EXPECT_FALSE(log.op_runs[0].op.content_pos.has_value());
    EXPECT_EQ(log.len(), 2u);
  }
  {
    // More positions than operations: the extra ones are not read.
    OpLog log;
    // The version runs decide how many operations there are. Too few positions for them is an
    // error, as in OperationsRunOut, but a surplus is ignored.
    ASSERT_TRUE(merge_patch(log, ops_patch({"ab"}, {}, inserted_content("hi", kKnownHi), {0x02, 0x02},
                                           {0x11, 0x11, 0x00}, kRootParents))
                    .ok());
    EXPECT_EQ(log.len(), 2u);
  }
  {
    // As many concurrent heads as any real collaboration has, and then some.
    OpLog log;
    // 256 heads are accepted here and 300 are refused in the TooManyHeads case, so the limit lies
    // somewhere from 256 to 299.
    const auto r = merge_patch(log, concurrent_inserts(256));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(log.version.size(), 256u);
  }
  {
    // Text from the compressed area.
    OpLog log;
    const auto r = merge_patch(log, compressed_hi(2));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(log.inserted_text, "hi");
  }
  {
    // Start content is checked, then dropped; unknown chunks are skipped.
    OpLog log;
    // The "zz" must not reach inserted_text, which holds only what the patch's own operations
    // insert.
    const auto r = merge_patch(log, ops_patch({"ab"}, cat({{0x07, 0x01, 0x00}, chunk(CT::Content, text_payload("zz"))}),
                                              inserted_content("hi", kKnownHi), {0x02, 0x02}, {0x11}, kRootParents));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(log.inserted_text, "hi");
    // Well-formed start content leaves no trace, so only malformed text can show that it is
    // checked. The byte 0xC0 never occurs in valid UTF-8.
    OpLog bad;
    EXPECT_EQ(merge_patch(bad, ops_patch({"ab"}, chunk(CT::Content, B{0x04, 0xC0}), {}, {}, {}, {})).error(),
              ParseError(Kind::InvalidUTF8));
  }
}

TEST(PatchReader, PositionsFollowTheCursor) {
  // Insert [0,5) (cursor 5); delete [3,4), two back (cursor 3); backspaces over [0,3)
  // (cursor 0); forward delete [4,7), four on (cursor 4); insert [10,13), six on.
  OpLog log;
  // The five steps cover 5 + 1 + 3 + 3 + 3 = 15 operations, which is the 0x0F in both the versions
  // and the parents.
  const B p = ops_patch({"a"}, {}, {}, {0x02, 0x0F}, {0x29, 0x2E, 0x35, 0x3F, 0x08, 0x1B, 0x0C}, {0x0F, 0x01});
  const auto r = merge_patch(log, p);
  ASSERT_TRUE(r.ok()) << r.error();
  // Built from the stored runs, so the expected list shows four entries for the five steps.
  std::vector<std::string> got;
  for (const KeyedOpRun& run : log.op_runs)
    got.push_back(std::to_string(run.op.loc.start) + ".." + std::to_string(run.op.loc.end) +
                  (run.op.loc.fwd ? "" : " back") + (run.op.kind == OpKind::Delete ? " del" : ""));
  // The single delete and the backspaces after it join into one backward run.
  EXPECT_EQ(got, (std::vector<std::string>{"0..5", "0..4 back del", "4..7 del", "10..13"}));
}

TEST(PatchReaderStrict, RefusesWhatNoBranchCanApply) {
  OpLog log = log_with_first();  // "hi" at [1]
  Branch branch;
  // The result of merge holds a value only on failure. The branch has to be at the log's version,
  // because the cases below are judged against its two characters.
  ASSERT_FALSE(branch.merge(log, log.version).has_value());
  struct Case {
    const char* name;
    B patch;
    Kind error;
  };
  const Case cases[] = {
      {"InsertWithoutText", ops_patch({"new"}, {}, {}, {0x02, 0x02}, {0x11}, kRootParents), Kind::DataMissing},
      {"InsertPastTheEnd",
       ops_patch({"ab", "new"}, chunk(CT::Version, {0x02, 0x01}), inserted_content("x", {0x03}), {0x04, 0x01}, {0x52},
                 {0x01, 0x05, 0x01}),
       Kind::InvalidLength},
      {"DeletePastTheEnd",
       ops_patch({"ab", "new"}, chunk(CT::Version, {0x02, 0x01}), {}, {0x04, 0x03}, {0x3F, 0x02}, {0x03, 0x05, 0x01}),
       Kind::InvalidLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same copy goes through the strict refusal and then the plain merge, so it must still be
    // usable after being refused.
    OpLog copy = log;
    const auto r = merge_patch_strict(copy, branch, c.patch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ParseError(c.error)) << r.error();
    EXPECT_EQ(dump(copy), dump(log));
    // The plain merge keeps accepting them.
    EXPECT_TRUE(merge_patch(copy, c.patch).ok());
  }

  OpLog strict = log, plain = log;
  const auto r = merge_patch_strict(strict, branch, kSecond);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, *merge_patch(plain, kSecond));
  EXPECT_EQ(dump(strict), dump(plain));
  EXPECT_EQ(branch.text(), "hi");  // the probe is only copied
}

// A replica checks each patch from a version it has checked, such as the last patch's,
// whatever version its branch lags at: the same patches are refused from each, and the
// version reached is reported only for a merge that succeeds.
TEST(PatchReaderStrict, ChecksFromACheckedVersion) {
  const OpLog log = log_with_first();  // "hi" at [1]
  const B past_the_end = ops_patch({"ab", "new"}, chunk(CT::Version, {0x02, 0x01}), inserted_content("x", {0x03}),
                                   {0x04, 0x01}, {0x52}, {0x01, 0x05, 0x01});
  // Pairs a version with the document's length there: nothing at the root, two characters after
  // "hi".
  const CheckedVersion root{Frontier::root(), 0}, first{log.version, 2};
  // The first candidate the patch's version contains is taken, else the last.
  const std::vector<std::vector<CheckedVersion>> choices = {{root}, {first}, {first, root}, {root, first}};
  for (const auto& from : choices) {
    // Gives each choice its own label: {root} is 10, {first} is 12, {first, root} is 22 and {root,
    // first} is 20.
    SCOPED_TRACE(from.size() * 10 + from.front().len);
    OpLog copy = log;
    // Starts with a made-up value, so the check after the refusal proves that a failed merge
    // clears it instead of leaving it alone.
    std::optional<CheckedVersion> reached = CheckedVersion{Frontier{99}, 99};
    const auto refused = merge_patch_strict(copy, from, reached, past_the_end);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ParseError(Kind::InvalidLength));
    EXPECT_EQ(dump(copy), dump(log));
    EXPECT_FALSE(reached.has_value());

    const auto r = merge_patch_strict(copy, from, reached, kSecond);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(reached->version, *r);
    // Rebuilds the document from the log itself, giving a length to compare that does not depend
    // on the strict merge's own reckoning.
    auto text = copy.branch_at(*r);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(reached->len, text.value().len());
  }
}

}  // namespace
}  // namespace sorvane
