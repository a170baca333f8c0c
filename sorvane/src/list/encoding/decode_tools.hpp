#pragma once
// Reading the patch format. A `ChunkReader` is a cursor over borrowed bytes: every read
// returns a value or a ParseError and advances only on success, and a chunk's payload is
// handed back as a sub-range of the same bytes, read with a reader of its own. Chunks of
// types the reader does not know are skipped whole.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "list/encoding/encode_tools.hpp"
#include "list/encoding/varint.hpp"

namespace sorvane {

struct Chunk {
  ChunkType type;
  std::span<const uint8_t> payload;
};

class ChunkReader {
 public:
  ChunkReader() = default;
  explicit ChunkReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }
  std::size_t remaining() const { return bytes_.size(); }
  std::span<const uint8_t> rest() const { return bytes_; }
  const uint8_t* position() const { return bytes_.data(); }

  ParseResult<uint32_t> read_u32();
  ParseResult<uint64_t> read_u64();
  ParseResult<int64_t> read_signed();
  // The next `n` bytes; fewer remaining is InvalidLength.
  ParseResult<std::span<const uint8_t>> read_bytes(uint64_t n);

  // The next chunk of a known type; unknown chunks before it are skipped.
  ParseResult<Chunk> read_chunk();
  // The next chunk's payload when the very next chunk has type `expected`, else none
  // (nothing consumed, and an unknown chunk in front is not looked past).
  ParseResult<std::optional<ChunkReader>> read_chunk_if(ChunkType expected);
  // The next known chunk's payload, which must have type `expected`: MissingChunk(expected).
  ParseResult<ChunkReader> require_chunk(ChunkType expected);

 private:
  void advance(std::size_t n) { bytes_ = bytes_.subspan(n); }

  std::span<const uint8_t> bytes_;
};

// A text payload: the data type 4, then the rest of the payload as UTF-8.
ParseResult<std::string_view> read_text_content(ChunkReader payload);

}  // namespace sorvane
