/*
 * Converts UUIDs to and from two 64-bit halves and renders the API values as text for people to
 * read. The debug_text overloads nest: an update calls those for its version and change, and a
 * cursor the one for its selection, so changing an inner format changes the outer ones too.
 */
#include "api/types.hpp"

#include <uuid/uuid.h>

#include <fmt/format.h>

#include "log/log.hpp"

namespace velmar {

Uuid Uuid::from_halves(std::uint64_t hi, std::uint64_t lo) noexcept {
  Uuid u;
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: bytes[0] takes hi shifted by 56 and bytes[7] by 0. hi() and
    // lo() rebuild the halves in this same order, so the three must change together.
    u.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return u;
}

Uuid Uuid::new_v4() noexcept {
  Uuid u;
  uuid_generate_random(u.bytes.data());
  return u;
}

std::uint64_t Uuid::hi() const noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

std::uint64_t Uuid::lo() const noexcept {
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | bytes[i];
  return v;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and 4 hyphens.
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// One quoting for the whole library, so that a value reads the same in a log
// field and in a debug text.
std::string debug_quoted(std::string_view s) { return log::quote(s); }

std::string debug_text(const TextChange& v) {
  return fmt::format("TextChange {{ start_idx: {}, end_idx: {}, content: {} }}", v.start_idx, v.end_idx,
                     debug_quoted(v.content));
}

std::string debug_text(const Version& v) {
  // An empty version prints as [].
  return fmt::format("[{}]", fmt::join(v, ", "));
}

std::string debug_text(const BufferUpdate& v) {
  std::string hash = v.hash ? fmt::format("Some({})", *v.hash) : std::string("None");
  return fmt::format("BufferUpdate {{ hash: {}, version: {}, change: {} }}", hash, debug_text(v.version),
                     debug_text(v.change));
}

std::string debug_text(const Selection& v) {
  return fmt::format("Selection {{ start_row: {}, start_col: {}, end_row: {}, end_col: {}, buffer: {} }}",
                     v.start_row, v.start_col, v.end_row, v.end_col, debug_quoted(v.buffer));
}

std::string debug_text(const Cursor& v) {
  return fmt::format("Cursor {{ user: {}, sel: {} }}", debug_quoted(v.user), debug_text(v.sel));
}

std::string debug_text(const User& v) {
  return fmt::format("User {{ id: {}, name: {} }}", v.id.to_string(), debug_quoted(v.name));
}

}  // namespace velmar
