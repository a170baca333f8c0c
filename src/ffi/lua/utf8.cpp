#include "ffi/lua/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmar::ffi::lua {

std::size_t utf8_error_offset(std::string_view s) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  while (p < end) {
    // Plain ASCII, eight bytes at a time: the common case for source text.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return static_cast<std::size_t>(p - begin);
    }
    if (end - p <= extra) return static_cast<std::size_t>(p - begin);
    if (p[1] < lo || p[1] > hi) return static_cast<std::size_t>(p - begin);
    for (int i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return static_cast<std::size_t>(p - begin);
    }
    p += extra + 1;
  }
  return kValidUtf8;
}

}  // namespace velmar::ffi::lua
