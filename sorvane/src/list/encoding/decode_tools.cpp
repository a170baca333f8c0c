/*
 * Turns patch bytes into numbers, chunks and text through a cursor that shrinks as it reads. A
 * value is decoded from the front first and the cursor moves only afterwards, so a failed decode
 * returns early. The chunk readers build on the number readers, and each payload comes back as a
 * view into the same buffer, which must outlive it.
 */
#include "list/encoding/decode_tools.hpp"

#include "rope/utf8.hpp"

namespace sorvane {

ParseResult<uint32_t> ChunkReader::read_u32() {
  PARSE_TRY(const auto d, varint_decode_u32(bytes_));
  advance(d.len);
  return d.value;
}

ParseResult<uint64_t> ChunkReader::read_u64() {
  PARSE_TRY(const auto d, varint_decode_u64(bytes_));
  advance(d.len);
  return d.value;
}

ParseResult<int64_t> ChunkReader::read_signed() {
  PARSE_TRY(const uint64_t n, read_u64());
  return decode_signed(n);
}

ParseResult<std::span<const uint8_t>> ChunkReader::read_bytes(uint64_t n) {
  // Compared in 64 bits before the narrowing cast, so a huge length is refused instead of wrapping
  // where size_t is smaller.
  if (n > bytes_.size()) return ParseError::Kind::InvalidLength;
  auto out = bytes_.first(static_cast<std::size_t>(n));
  advance(out.size());
  return out;
}

ParseResult<Chunk> ChunkReader::read_chunk() {
  for (;;) {
    // Read on a copy so that a failure leaves this reader where it was.
    ChunkReader r = *this;
    PARSE_TRY(const uint32_t type, r.read_u32());
    PARSE_TRY(const uint64_t len, r.read_u64());
    PARSE_TRY(const auto payload, r.read_bytes(len));
    *this = r;
    if (is_known_chunk_type(type)) return Chunk{static_cast<ChunkType>(type), payload};
  }
}

ParseResult<std::optional<ChunkReader>> ChunkReader::read_chunk_if(ChunkType expected) {
  if (bytes_.empty()) return std::optional<ChunkReader>{};
  PARSE_TRY(const auto d, varint_decode_u32(bytes_));
  if (d.value != static_cast<uint32_t>(expected)) return std::optional<ChunkReader>{};
  PARSE_TRY(const Chunk c, read_chunk());
  return std::optional<ChunkReader>{ChunkReader(c.payload)};
}

ParseResult<ChunkReader> ChunkReader::require_chunk(ChunkType expected) {
  ChunkReader r = *this;
  // Read on a copy, so a chunk of another type leaves this reader in front of it.
  PARSE_TRY(const Chunk c, r.read_chunk());
  if (c.type != expected) return ParseError::missing_chunk(static_cast<uint32_t>(expected));
  *this = r;
  return ChunkReader(c.payload);
}

// Takes the reader by value, so the caller's cursor does not move.
ParseResult<std::string_view> read_text_content(ChunkReader payload) {
  PARSE_TRY(const uint32_t type, payload.read_u32());
  if (type != kDataTypeText) return ParseError::Kind::UnknownChunk;
  const auto rest = payload.rest();
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (!utf8::is_valid(text)) return ParseError::Kind::InvalidUTF8;
  return text;
}

}  // namespace sorvane
