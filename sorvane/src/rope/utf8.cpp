#include "rope/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace sorvane::utf8 {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the well-formed sequence starting at s[i], or 0 when it is malformed.
std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

struct Scan {
  std::size_t chars = 0;
  std::size_t error = kValid;  // offset of the first ill-formed sequence
};

Scan scan(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, chars = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) == 0) {
        i += 8;
        chars += 8;
        continue;
      }
    }
    const std::size_t len = sequence_length(p + i, n - i);
    if (len == 0) return {chars, i};
    i += len;
    ++chars;
  }
  return {chars, kValid};
}

}  // namespace

std::optional<std::size_t> checked_count(std::string_view s) {
  const Scan r = scan(s);
  if (r.error != kValid) return std::nullopt;
  return r.chars;
}

std::size_t error_offset(std::string_view s) { return scan(s).error; }

bool is_valid(std::string_view s) { return error_offset(s) == kValid; }

std::size_t count_chars(std::string_view s) {
  std::size_t chars = 0;
  for (char c : s) chars += !is_continuation(c);
  return chars;
}

std::size_t byte_offset(std::string_view s, std::size_t chars) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Eight ASCII bytes at a time: each is a character of its own.
  while (chars >= 8 && n - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
    chars -= 8;
  }
  while (i < n && chars > 0) {
    ++i;
    while (i < n && is_continuation(s[i])) ++i;
    --chars;
  }
  return i;
}

std::size_t byte_offset_from_end(std::string_view s, std::size_t chars) {
  std::size_t i = s.size();
  while (i > 0 && chars > 0) {
    --i;
    while (i > 0 && is_continuation(s[i])) --i;
    --chars;
  }
  return i;
}

}  // namespace sorvane::utf8
