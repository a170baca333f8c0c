/*
 * Checks the variable-length integer coding, its signed mapping and the text forms of ParseError.
 * Each byte carries seven value bits, lowest group first, and its high bit says that another byte
 * follows. Values are encoded, compared byte for byte and decoded again. Bad input comes back as a
 * ParseError, while breaking an encoder precondition throws InternalError.
 */
#include "list/encoding/varint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "list/encoding/encode_tools.hpp"

namespace sorvane {
namespace {

using Kind = ParseError::Kind;
using B = std::vector<uint8_t>;

B encoded(uint64_t v) {
  Bytes out;
  put_varint_u64(out, v);
  return out;
}

TEST(Varint, EncodesShortestForm) {
  // For 300 = 2 * 128 + 44, the low group 0x2C gets the high bit and becomes 0xAC, and the 2
  // follows as the last byte.
  const std::pair<uint64_t, B> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {~uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(encoded(value), bytes) << value;
    const auto d = varint_decode_u64(bytes);
    ASSERT_TRUE(d.ok()) << value;
    EXPECT_EQ(d->value, value);
    EXPECT_EQ(d->len, bytes.size());
  }
  Bytes out;
  put_varint_u32(out, 0xFFFFFFFEu);
  EXPECT_EQ(out, (B{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Varint, EncodeNeedsRoomForTheLongestForm) {
  // The value 1 needs only one byte, but the room check is against the ten-byte longest form, so
  // nine bytes are refused.
  uint8_t small[9];
  EXPECT_THROW(varint_encode_u64(1, small), InternalError);
}

TEST(Varint, DecodeLimits) {
  struct Case {
    B bytes;
    std::optional<uint64_t> value;  // none: fails with `error`
    Kind error = Kind::InvalidVarInt;
    // Bytes consumed, which can be fewer than were given: {0x05, 0xFF} uses only one. Rows that
    // expect an error leave it unread.
    std::size_t len = 0;
  };
  // Nine bytes carry 63 bits, so the tenth can add only bit 63. There 0x01 completes the largest
  // value and 0x02 would overflow.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~uint64_t{0}, {}, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, {}, Kind::InvalidVarInt},
      {B(10, 0xFF), {}, Kind::InvalidVarInt},
      {B(12, 0x80), {}, Kind::InvalidVarInt},  // no end within ten bytes
      {B(9, 0xFF), {}, Kind::UnexpectedEOF},
      {{0x80}, {}, Kind::UnexpectedEOF},
      {{}, {}, Kind::UnexpectedEOF},
      {{0x80, 0x00}, 0, {}, 2},              // over-long forms below ten bytes are accepted
      {{0x80, 0x80, 0x80, 0x00, 0x55}, 0, {}, 4},
      {{0x05, 0xFF}, 5, {}, 1},              // stops at the first byte below 0x80
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = varint_decode_u64(c.bytes);
    if (c.value) {
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->value, *c.value);
      EXPECT_EQ(d->len, c.len);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().kind(), c.error);
    }
  }
}

TEST(Varint, DecodeU32RefusesAllOnes) {
  const auto max = varint_decode_u32(B{0xFE, 0xFF, 0xFF, 0xFF, 0x0F});
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->value, 0xFFFFFFFEu);
  // The first value fits in 32 bits but is all ones, which the decoder refuses. The second puts
  // 0x10 at bit 28, making 2^32, one past the range.
  for (const B& bad : {B{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, B{0x80, 0x80, 0x80, 0x80, 0x10}}) {
    const auto d = varint_decode_u32(bad);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), Kind::InvalidVarInt);
  }
}

TEST(Varint, SignedValues) {
  // The sign sits in the lowest bit and the magnitude above it: 5 gives 10 and -5 gives 11. This
  // differs from common zigzag coding, where -5 would give 9.
  const std::pair<int64_t, uint64_t> cases[] = {
      {0, 0}, {5, 0x0A}, {-5, 0x0B}, {1, 2}, {-1, 3},
      {INT64_MAX, ~uint64_t{0} - 1}, {-INT64_MAX, ~uint64_t{0}},
  };
  for (const auto& [v, n] : cases) {
    EXPECT_EQ(encode_signed(v), n) << v;
    EXPECT_EQ(decode_signed(n), v) << n;
  }
  // The magnitude 2^63 does not fit in the 63 bits left beside the sign.
  EXPECT_THROW(encode_signed(INT64_MIN), InternalError);
}

TEST(ParseErrorText, DebugAndDisplayForms) {
  EXPECT_EQ(ParseError::missing_chunk(20).to_string(), "ParseError MissingChunk(20)");
  EXPECT_EQ(ParseError::missing_chunk(20).debug_text(), "MissingChunk(20)");
  EXPECT_EQ(ParseError(Kind::ChecksumFailed).to_string(), "ParseError ChecksumFailed");
  EXPECT_EQ(ParseError::invalid_remote_id(RemoteIdError::UnknownAgent).debug_text(),
            "InvalidRemoteID(UnknownAgent)");
  EXPECT_EQ(ParseError(Kind::UnsupportedProtocolVersion).debug_text(), "UnsupportedProtocolVersion");
  EXPECT_EQ(ParseError(Kind::UnexpectedEOF).debug_text(), "UnexpectedEOF");
  // The numeric values are pinned, so inserting a kind earlier in the enum fails here.
  EXPECT_EQ(static_cast<int>(Kind::DataMissing), 17);
  EXPECT_EQ(static_cast<int>(Kind::InvalidLength), 10);
}

}  // namespace
}  // namespace sorvane
