#pragma once
// The integers of the patch format: unsigned LEB128 varints (least significant 7-bit group
// first, high bit set while another byte follows), signed values (|v| * 2 + 1 if negative)
// and bit-tagged values (count * 2 + flag); and `ParseError`, the one error every decoding
// step reports.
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

#include "remotespan.hpp"

namespace sorvane {

class ParseError {
 public:
  // Discriminants are part of the format's vocabulary; keep the order.
  enum class Kind : uint8_t {
    InvalidMagic = 0,
    UnsupportedProtocolVersion = 1,
    DocIdMismatch = 2,
    BaseVersionUnknown = 3,
    UnknownChunk = 4,
    LZ4DecoderNeeded = 5,  // reserved
    LZ4DecompressionError = 6,
    CompressedDataMissing = 7,
    InvalidChunkHeader = 8,  // reserved
    MissingChunk = 9,
    InvalidLength = 10,
    UnexpectedEOF = 11,
    InvalidUTF8 = 12,
    InvalidRemoteID = 13,  // reserved
    InvalidVarInt = 14,
    InvalidContent = 15,
    ChecksumFailed = 16,
    DataMissing = 17,  // reserved
  };

  ParseError(Kind kind) : kind_(kind) {}  // NOLINT: implicit, so a Kind can be returned
  static ParseError missing_chunk(uint32_t expected) {
    ParseError e(Kind::MissingChunk);
    e.chunk_ = expected;
    return e;
  }
  static ParseError invalid_remote_id(RemoteIdError why) {
    ParseError e(Kind::InvalidRemoteID);
    e.remote_id_ = why;
    return e;
  }

  Kind kind() const { return kind_; }
  uint32_t expected_chunk() const { return chunk_; }  // MissingChunk only
  RemoteIdError remote_id_error() const { return remote_id_; }  // InvalidRemoteID only

  // The variant name, with its value for MissingChunk(20) and InvalidRemoteID(UnknownAgent).
  std::string debug_text() const;
  // "ParseError " and the debug text: what a refused patch is logged as.
  std::string to_string() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ParseError& e) { return os << e.to_string(); }

 private:
  Kind kind_;
  uint32_t chunk_ = 0;
  RemoteIdError remote_id_ = RemoteIdError::UnknownAgent;
};

// A decoded value or the ParseError that stopped decoding.
template <typename T>
class [[nodiscard]] ParseResult {
 public:
  ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  ParseResult(ParseError error) : v_(std::in_place_index<1>, error) {}     // NOLINT
  ParseResult(ParseError::Kind kind) : v_(std::in_place_index<1>, kind) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& {
    SORVANE_CHECK(ok(), "assertion failed: value of a failed parse");
    return std::get<0>(v_);
  }
  T&& value() && {
    SORVANE_CHECK(ok(), "assertion failed: value of a failed parse");
    return std::get<0>(std::move(v_));
  }
  const ParseError& error() const {
    SORVANE_CHECK(!ok(), "assertion failed: error of a successful parse");
    return std::get<1>(v_);
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, ParseError> v_;
};

// The value of a decoding step that yields nothing but may fail.
struct Parsed {};
using ParseStatus = ParseResult<Parsed>;

// Propagates the error of a ParseResult expression out of the calling function, else
// assigns (or declares) its value: PARSE_TRY(auto n, reader.read_u64());
#define SORVANE_PARSE_CONCAT_(a, b) a##b
#define SORVANE_PARSE_NAME_(line) SORVANE_PARSE_CONCAT_(parse_result_, line)
#define SORVANE_PARSE_TRY_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
#define PARSE_TRY(lhs, expr) SORVANE_PARSE_TRY_IMPL_(SORVANE_PARSE_NAME_(__LINE__), lhs, expr)
#define PARSE_CHECK(expr)                                                  \
  do {                                                                     \
    auto parse_status_ = (expr);                                           \
    if (!parse_status_.ok()) return parse_status_.error();                 \
  } while (0)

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
