#pragma once
// Writing the patch format: the chunk vocabulary, varints appended to a growable byte
// buffer, chunk framing (varint type, varint payload length, payload), the CRC-32C that
// guards a patch, and `Merger`, which joins consecutive runs before they are written.
// Writing never fails.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "list/encoding/varint.hpp"

namespace sorvane {

using Bytes = std::vector<uint8_t>;

// "QORVELIX", then the protocol version.
inline constexpr std::array<uint8_t, 8> kPatchMagic = {0x51, 0x4F, 0x52, 0x56, 0x45, 0x4C, 0x49, 0x58};
inline constexpr uint64_t kProtocolVersion = 0;
// Every text payload opens with this data type: UTF-8 text.
inline constexpr uint32_t kDataTypeText = 4;

enum class ChunkType : uint32_t {
  FileInfo = 1,
  DocId = 2,
  AgentNames = 3,
  UserData = 4,
  CompressedFieldsLZ4 = 5,
  StartBranch = 10,
  Version = 12,
  Content = 13,
  ContentCompressed = 14,
  Patches = 20,
  OpVersions = 21,
  OpTypeAndPosition = 22,
  OpParents = 23,
  PatchContent = 24,
  ContentIsKnown = 25,
  TransformedPositions = 27,  // read, never written, never required
  Crc = 100,
};

// Whether a reader knows chunks of this type; it skips all others.
bool is_known_chunk_type(uint32_t type);

void put_varint_u32(Bytes& out, uint32_t value);
void put_varint_u64(Bytes& out, uint64_t value);
void put_signed(Bytes& out, int64_t value);
// count * 2 + flag.
void put_bit_varint(Bytes& out, uint64_t count, bool flag);
void put_bytes(Bytes& out, std::span<const uint8_t> bytes);
void put_str(Bytes& out, std::string_view text);

void put_chunk(Bytes& out, ChunkType type, std::span<const uint8_t> payload);
// put_chunk, then empties `payload` (keeping its storage) for reuse.
void write_chunk(Bytes& out, ChunkType type, Bytes& payload);

// Several varints encoded side by side into one fixed area, appended with one copy.
class VarintScratch {
 public:
  VarintScratch& u64(uint64_t v) {
    SORVANE_CHECK(len_ + kMaxVarintU64 <= buf_.size(), "assertion failed: buf.len() >= 10");
    len_ += varint_encode_u64(v, std::span(buf_).subspan(len_));
    return *this;
  }
  VarintScratch& i64(int64_t v) { return u64(encode_signed(v)); }
  void append_to(Bytes& out) const { out.insert(out.end(), buf_.begin(), buf_.begin() + len_); }

 private:
  std::array<uint8_t, 3 * kMaxVarintU64> buf_{};
  std::size_t len_ = 0;
};

// CRC-32C (Castagnoli, the iSCSI CRC): "123456789" gives 0xE3069283.
uint32_t crc32c_bytes(std::span<const uint8_t> bytes);

// Stops the process: "Merger dropped with unprocessed data".
[[noreturn]] void merger_dropped();

// Holds at most one pending run. `push` joins the new run into the pending one when
// `try_join(pending, next)` does so (and returns true); otherwise it hands the pending run
// to `write` and keeps the new one. `flush` hands over what is pending. A Merger must be
// flushed before it goes away: runs silently dropped would corrupt the patch.
template <typename T, typename TryJoin, typename Write>
class Merger {
 public:
  Merger(TryJoin try_join, Write write) : try_join_(std::move(try_join)), write_(std::move(write)) {}
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;
  ~Merger() {
    // While unwinding from another failure the pending run is moot.
    if (pending_ && std::uncaught_exceptions() == 0) merger_dropped();
  }

  void push(T run) {
    if (pending_ && try_join_(*pending_, run)) return;
    if (pending_) write_(std::move(*pending_));
    pending_ = std::move(run);
  }
  void flush() {
    if (!pending_) return;
    T run = std::move(*pending_);
    pending_.reset();
    write_(std::move(run));
  }

 private:
  TryJoin try_join_;
  Write write_;
  std::optional<T> pending_;
};

template <typename T, typename TryJoin, typename Write>
Merger<T, TryJoin, Write> make_merger(TryJoin try_join, Write write) {
  return Merger<T, TryJoin, Write>(std::move(try_join), std::move(write));
}

}  // namespace sorvane
