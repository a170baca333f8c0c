#pragma once
// The integers of the patch format: unsigned LEB128 varints (least significant 7-bit group
// first, high bit set while another byte follows), signed values (|v| * 2 + 1 if negative)
// and bit-tagged values (count * 2 + flag).
//
// Decoding is strict about length but tolerant of form: a varint cut short by the end of
// its data is UnexpectedEOF, one that overflows 64 bits or does not end within 10 bytes is
// InvalidVarInt, and redundant continuation bytes below that are accepted. The encoders
// always write the shortest form.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "list/encoding/parse_error.hpp"

namespace sorvane {

inline constexpr std::size_t kMaxVarintU64 = 10;
inline constexpr std::size_t kMaxVarintU32 = 5;

// Writes `value` into `buf` (at least 10 bytes; at least 5 for u32) and returns the number
// of bytes written.
std::size_t varint_encode_u64(uint64_t value, std::span<uint8_t> buf);
std::size_t varint_encode_u32(uint32_t value, std::span<uint8_t> buf);

template <typename T>
struct Decoded {
  T value;
  std::size_t len;  // bytes used
};

ParseResult<Decoded<uint64_t>> varint_decode_u64(std::span<const uint8_t> bytes);
// As varint_decode_u64, then a value above 0xFFFFFFFE is InvalidVarInt.
ParseResult<Decoded<uint32_t>> varint_decode_u32(std::span<const uint8_t> bytes);

// Signed values: |v| * 2 + (1 if negative). -1 is 3, 1 is 2. INT64_MIN has no form; the
// writer never produces it (see encode_signed's precondition).
uint64_t encode_signed(int64_t v);
int64_t decode_signed(uint64_t n);

}  // namespace sorvane
