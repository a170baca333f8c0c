#pragma once
// `ParseError`, the one error every decoding step of the patch format reports, and the
// result of such a step.

#include <cstdint>
#include <ostream>
#include <string>

#include "remotespan.hpp"
#include "result.hpp"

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

// A decoded value or the ParseError that stopped decoding; a ParseError::Kind converts.
template <typename T>
using ParseResult = Result<T, ParseError>;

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

}  // namespace sorvane
