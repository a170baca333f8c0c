/*
 * Builds the text of a ParseError in layers: a fixed name for the kind, a value in parentheses for
 * the two kinds that carry one, then a prefix.
 */
#include "list/encoding/parse_error.hpp"

namespace sorvane {
namespace {

constexpr const char* kind_name(ParseError::Kind k) {
  using K = ParseError::Kind;
  // Without a default label, compilers that warn about unhandled enumerators can point out a Kind
  // that has no name here; the return below covers values outside the enumeration.
  switch (k) {
    case K::InvalidMagic: return "InvalidMagic";
    case K::UnsupportedProtocolVersion: return "UnsupportedProtocolVersion";
    case K::DocIdMismatch: return "DocIdMismatch";
    case K::BaseVersionUnknown: return "BaseVersionUnknown";
    case K::UnknownChunk: return "UnknownChunk";
    case K::LZ4DecoderNeeded: return "LZ4DecoderNeeded";
    case K::LZ4DecompressionError: return "LZ4DecompressionError";
    case K::CompressedDataMissing: return "CompressedDataMissing";
    case K::InvalidChunkHeader: return "InvalidChunkHeader";
    case K::MissingChunk: return "MissingChunk";
    case K::InvalidLength: return "InvalidLength";
    case K::UnexpectedEOF: return "UnexpectedEOF";
    case K::InvalidUTF8: return "InvalidUTF8";
    case K::InvalidRemoteID: return "InvalidRemoteID";
    case K::InvalidVarInt: return "InvalidVarInt";
    case K::InvalidContent: return "InvalidContent";
    case K::ChecksumFailed: return "ChecksumFailed";
    case K::DataMissing: return "DataMissing";
  }
  return "Unknown";
}

}  // namespace

std::string ParseError::debug_text() const {
  std::string out = kind_name(kind_);
  if (kind_ == Kind::MissingChunk) {
    out += '(';
    out += std::to_string(chunk_);
    out += ')';
  } else if (kind_ == Kind::InvalidRemoteID) {
    out += "(";
    // The qualification is needed: inside the class a plain to_string finds the member, which
    // takes no argument, and hides the free function.
    out += sorvane::to_string(remote_id_);
    out += ")";
  }
  return out;
}

std::string ParseError::to_string() const { return "ParseError " + debug_text(); }

}  // namespace sorvane
