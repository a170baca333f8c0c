/*
 * Appends the pieces of a patch to a growable byte vector: varints, raw bytes, text, and chunks
 * framed from them. Each put helper writes at the end of the buffer, so the order of calls is the
 * order of the bytes in the patch. The checksum helper only reads bytes that are already laid out.
 */
#include "list/encoding/encode_tools.hpp"

#include <isa-l/crc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace sorvane {

// A number without an enumerator is a valid value of the enum, since its underlying type is fixed;
// it matches no case and gives false. Type 11, between StartBranch and Version, is one.
bool is_known_chunk_type(uint32_t type) {
  switch (static_cast<ChunkType>(type)) {
    case ChunkType::FileInfo:
    case ChunkType::DocId:
    case ChunkType::AgentNames:
    case ChunkType::UserData:
    case ChunkType::CompressedFieldsLZ4:
    case ChunkType::StartBranch:
    case ChunkType::Version:
    case ChunkType::Content:
    case ChunkType::ContentCompressed:
    case ChunkType::Patches:
    case ChunkType::OpVersions:
    case ChunkType::OpTypeAndPosition:
    case ChunkType::OpParents:
    case ChunkType::PatchContent:
    case ChunkType::ContentIsKnown:
    case ChunkType::TransformedPositions:
    case ChunkType::Crc:
      return true;
  }
  return false;
}

void merger_dropped() {
  std::fputs("Merger dropped with unprocessed data\n", stderr);
  std::abort();
}

void put_varint_u32(Bytes& out, uint32_t value) {
  std::array<uint8_t, kMaxVarintU32> buf;
  const std::size_t n = varint_encode_u32(value, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + n);
}

void put_varint_u64(Bytes& out, uint64_t value) {
  std::array<uint8_t, kMaxVarintU64> buf;
  const std::size_t n = varint_encode_u64(value, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + n);
}

void put_signed(Bytes& out, int64_t value) { put_varint_u64(out, encode_signed(value)); }

void put_bit_varint(Bytes& out, uint64_t count, bool flag) {
  // Doubling must not lose the top bit, so the count stays below 2^63. A count of 5 is written as
  // 11 with the flag and as 10 without it.
  SORVANE_CHECK(count >> 63 == 0, "assertion failed: bit-tagged count in range");
  put_varint_u64(out, count * 2 + (flag ? 1 : 0));
}

void put_bytes(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_str(Bytes& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// The length goes before the payload, so a payload must be complete before it is framed, and
// nested chunks are built from the inside out.
void put_chunk(Bytes& out, ChunkType type, std::span<const uint8_t> payload) {
  put_varint_u32(out, static_cast<uint32_t>(type));
  put_varint_u64(out, payload.size());
  put_bytes(out, payload);
}

void write_chunk(Bytes& out, ChunkType type, Bytes& payload) {
  put_chunk(out, type, payload);
  payload.clear();
}

uint32_t crc32c_bytes(std::span<const uint8_t> bytes) {
  // The library takes an int length and neither inverts on entry nor on exit.
  uint32_t crc = 0xFFFFFFFFu;
  auto* p = const_cast<unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // Buffers longer than an int can count are taken in pieces, each continuing from the previous
    // crc, which equals one pass over the whole. Empty input skips the loop and gives 0.
    const int n = left > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(left);
    crc = crc32_iscsi(p, n, crc);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace sorvane
