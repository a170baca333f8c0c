/*
 * Checks the chunk framing of the binary format on hand-written bytes, along with CRC-32C and the
 * run merger. Writing turns a payload into type, length and bytes; reading takes such frames off
 * the front of a ChunkReader, and the ways of reading differ in how they treat a chunk that was
 * not wanted. The merger tests push runs and then flush, which has to happen before a merger
 * holding a run is destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list/encoding/decode_tools.hpp"
#include "list/encoding/encode_tools.hpp"

namespace sorvane {
namespace {

using Kind = ParseError::Kind;
using B = std::vector<uint8_t>;

TEST(Chunks, WriteFramesAndEmptiesThePayload) {
  Bytes out, payload = {0xAA, 0xBB};
  const auto* storage = payload.data();
  write_chunk(out, ChunkType::Crc, payload);
  EXPECT_EQ(out, (B{0x64, 0x02, 0xAA, 0xBB}));
  EXPECT_TRUE(payload.empty());
  payload.push_back(1);
  EXPECT_EQ(payload.data(), storage);  // storage kept for reuse
  // An empty payload is still framed, with a length byte of 0, and the frame is appended to what
  // out already holds.
  put_chunk(out, ChunkType::StartBranch, {});
  EXPECT_EQ(out, (B{0x64, 0x02, 0xAA, 0xBB, 0x0A, 0x00}));
}

TEST(Chunks, ReadSkipsUnknownTypes) {
  // Type 0x07 is unknown, so its two payload bytes are stepped over and the Version chunk 0x0C
  // behind it is returned.
  const B bytes = {0x07, 0x02, 0xAA, 0xBB, 0x0C, 0x01, 0x00};
  ChunkReader r(bytes);
  const auto c = r.read_chunk();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->type, ChunkType::Version);
  EXPECT_EQ(B(c->payload.begin(), c->payload.end()), B{0x00});
  EXPECT_TRUE(r.empty());
  // Nothing left: the end of the data inside a chunk header.
  EXPECT_EQ(r.read_chunk().error().kind(), Kind::UnexpectedEOF);
}

TEST(Chunks, ReadRefusesAPayloadLongerThanTheData) {
  // Both inputs claim 5 payload bytes and hold 1. The second has the unknown type 0x07, so the
  // length must be checked for skipped chunks too.
  for (const B& bytes : {B{0x0C, 0x05, 0x00}, B{0x07, 0x05, 0x00}}) {
    ChunkReader r(bytes);
    const auto c = r.read_chunk();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), Kind::InvalidLength);
    EXPECT_EQ(r.remaining(), 3u);  // unchanged on failure
  }
  // A type of all ones is no unknown chunk but a bad varint.
  const B all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  ChunkReader r(all_ones);
  EXPECT_EQ(r.read_chunk().error().kind(), Kind::InvalidVarInt);
}

TEST(Chunks, ReadIfLooksOnlyAtTheNextChunk) {
  // In the second input the wanted 0x05 sits behind an unknown chunk; unlike read_chunk,
  // read_chunk_if does not skip to it and consumes nothing.
  for (const B& bytes : {B{0x01, 0x00}, B{0x07, 0x00, 0x05, 0x00}}) {
    ChunkReader r(bytes);
    const auto c = r.read_chunk_if(ChunkType::CompressedFieldsLZ4);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(c->has_value());
    EXPECT_EQ(r.remaining(), bytes.size());
  }
  ChunkReader empty;
  // No data counts as a plain absence here, while read_chunk reports UnexpectedEOF for it.
  const auto none = empty.read_chunk_if(ChunkType::CompressedFieldsLZ4);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const B wanted = {0x05, 0x01, 0x42, 0x01, 0x00};
  ChunkReader r(wanted);
  const auto c = r.read_chunk_if(ChunkType::CompressedFieldsLZ4);
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->remaining(), 1u);
  EXPECT_EQ(r.remaining(), 2u);
}

TEST(Chunks, Require) {
  {
    // 0x15 is 21, one past the 20 of Patches. A different chunk gives MissingChunk, while no data
    // at all gives UnexpectedEOF.
    const B bytes = {0x15, 0x00};
    ChunkReader r(bytes);
    const auto c = r.require_chunk(ChunkType::Patches);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), ParseError::missing_chunk(20));
    EXPECT_EQ(c.error().to_string(), "ParseError MissingChunk(20)");
  }
  {
    ChunkReader r;
    EXPECT_EQ(r.require_chunk(ChunkType::Patches).error().kind(), Kind::UnexpectedEOF);
  }
  {
    const B bytes = {0x07, 0x01, 0x00, 0x14, 0x01, 0x33};
    ChunkReader r(bytes);
    const auto c = r.require_chunk(ChunkType::Patches);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->rest()[0], 0x33);
    EXPECT_TRUE(r.empty());
  }
  {
    // A known type is never skipped, even one that nothing requires.
    const B bytes = {0x1B, 0x00, 0x14, 0x00};
    ChunkReader r(bytes);
    EXPECT_EQ(r.require_chunk(ChunkType::Patches).error(), ParseError::missing_chunk(20));
  }
}

TEST(Chunks, TextContent) {
  struct Case {
    B payload;
    std::optional<std::string> text;
    Kind error = Kind::UnknownChunk;
  };
  const Case cases[] = {
      {{0x04, 0x68, 0x69}, "hi"},
      {{0x04}, ""},
      {{0x05, 0x68, 0x69}, {}, Kind::UnknownChunk},
      {{0x04, 0xFF}, {}, Kind::InvalidUTF8},
      {{}, {}, Kind::UnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    const auto t = read_text_content(ChunkReader(c.payload));
    if (c.text) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(*t, *c.text);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().kind(), c.error);
    }
  }
}

TEST(Crc32c, CheckValue) {
  const std::string s = "123456789";
  const uint32_t crc = crc32c_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  EXPECT_EQ(crc, 0xE3069283u);
  // Lowest byte first, so 0xE3069283 becomes 83 92 06 E3.
  Bytes payload = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                   static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  EXPECT_EQ(payload, (B{0x83, 0x92, 0x06, 0xE3}));
  EXPECT_EQ(crc32c_bytes({}), 0u);
}

TEST(MergerTest, JoinsRunsAndFlushesInOrder) {
  std::vector<std::pair<int, int>> written;  // (start, length)
  {
    auto m = make_merger<std::pair<int, int>>([](std::pair<int, int>& a, const std::pair<int, int>& b) {
               if (a.first + a.second != b.first) return false;
               a.second += b.second;
               return true;
             },
             [&](std::pair<int, int>&& r) { written.push_back(r); });
    m.push({0, 2});
    m.push({2, 3});
    m.push({9, 1});
    // {0, 2} ends where {2, 3} starts, so they became {0, 5}; {9, 1} could not join and pushed
    // that run out. {9, 1} itself is held until the flush, and the second flush has nothing to
    // write.
    EXPECT_EQ(written.size(), 1u);
    m.flush();
    m.flush();
  }
  EXPECT_EQ(written, (std::vector<std::pair<int, int>>{{0, 5}, {9, 1}}));
}

TEST(MergerDeathTest, DroppedWithPendingRunStopsTheProcess) {
  // EXPECT_DEATH runs the block in a child process, so the death of the unflushed merger at the
  // end of its scope does not end the test run.
  EXPECT_DEATH(
      {
        auto m = make_merger<int>([](int&, const int&) { return false; }, [](int&&) {});
        m.push(1);
      },
      "Merger dropped with unprocessed data");
}

}  // namespace
}  // namespace sorvane
