/*
 * Converts integers to and from groups of seven bits, and folds the sign into the lowest bit so
 * that small negative numbers stay short too. The 32-bit decoder runs the 64-bit one and then
 * narrows its result, so it reports the same lengths and the same errors for malformed data.
 */
#include "list/encoding/varint.hpp"

#include <limits>

namespace sorvane {

std::size_t varint_encode_u64(uint64_t value, std::span<uint8_t> buf) {
  SORVANE_CHECK(buf.size() >= kMaxVarintU64, "assertion failed: buf.len() >= 10");
  std::size_t i = 0;
  // Each pass emits the low seven bits with the high bit set. 300 gives 0xAC and leaves 2, which
  // ends the number as 0x02; zero skips the loop and still takes one byte.
  while (value >= 0x80) {
    buf[i++] = static_cast<uint8_t>(value) | 0x80;
    value >>= 7;
  }
  buf[i++] = static_cast<uint8_t>(value);
  return i;
}

std::size_t varint_encode_u32(uint32_t value, std::span<uint8_t> buf) {
  SORVANE_CHECK(buf.size() >= kMaxVarintU32, "assertion failed: buf.len() >= 5");
  std::size_t i = 0;
  while (value >= 0x80) {
    buf[i++] = static_cast<uint8_t>(value) | 0x80;
    value >>= 7;
  }
  buf[i++] = static_cast<uint8_t>(value);
  return i;
}

ParseResult<Decoded<uint64_t>> varint_decode_u64(std::span<const uint8_t> b) {
  const std::size_t n = b.size();
  if (n == 0) return ParseError::Kind::UnexpectedEOF;
  // Short forms are answered here without the loop, which would give the same results.
  if (b[0] < 0x80) return Decoded<uint64_t>{b[0], 1};
  if (n >= 2 && b[1] < 0x80) return Decoded<uint64_t>{(uint64_t{b[1]} << 7) | (b[0] & 0x7F), 2};
  // The tenth byte may only contribute the top bit of a 64-bit value.
  const std::size_t limit = n < kMaxVarintU64 ? n : kMaxVarintU64;
  uint64_t value = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    if (i == 9 && (b[i] & 0x7F) > 1) return ParseError::Kind::InvalidVarInt;
    value |= uint64_t{b[i] & 0x7Fu} << (7 * i);
    if (b[i] < 0x80) return Decoded<uint64_t>{value, i + 1};
  }
  // Every byte looked at had its high bit set: with ten or more the number is too long, with fewer
  // the data ended early.
  return n >= kMaxVarintU64 ? ParseError::Kind::InvalidVarInt : ParseError::Kind::UnexpectedEOF;
}

ParseResult<Decoded<uint32_t>> varint_decode_u32(std::span<const uint8_t> bytes) {
  PARSE_TRY(const auto d, varint_decode_u64(bytes));
  if (d.value > 0xFFFFFFFEu) return ParseError::Kind::InvalidVarInt;
  return Decoded<uint32_t>{static_cast<uint32_t>(d.value), d.len};
}

uint64_t encode_signed(int64_t v) {
  // Negating INT64_MIN would overflow, so it is stopped before that. -3 becomes 7 and 3 becomes 6.
  SORVANE_CHECK(v != std::numeric_limits<int64_t>::min(), "assertion failed: signed value in range");
  return v < 0 ? (static_cast<uint64_t>(-v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}

int64_t decode_signed(uint64_t n) {
  // The shift leaves 63 bits, which always fit a signed value. Both 0 and 1 decode to zero.
  const auto magnitude = static_cast<int64_t>(n >> 1);
  return (n & 1) ? -magnitude : magnitude;
}

}  // namespace sorvane
