/*
 * Returns well-formed text as a plain copy, and otherwise alternates between copying the valid
 * prefix and writing one U+FFFD for the ill-formed bytes after it.
 */
#include "ffi/lua/utf8.hpp"

namespace velmar::ffi::lua {

std::string utf8_lossy(std::string_view s) {
  std::size_t bad = utf8_error_offset(s);
  if (bad == kValidUtf8) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (bad != kValidUtf8) {
    out.append(s.substr(0, bad));
    // The ill-formed part: the byte at `bad`, and the continuation bytes after it that
    // still fit the sequence it starts.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + bad;
    std::size_t rest = s.size() - bad;
    unsigned char c = p[0];
    int extra = 0;
    // Only the first continuation byte can have a narrower range: ED A0 80 stops at A0, so its
    // three bytes give three replacements.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Starting at 1 guarantees progress; E2 82 62 reaches 2, and the 62 is kept as text.
    std::size_t skip = 1;
    for (int i = 1; i <= extra && static_cast<std::size_t>(i) < rest; ++i) {
      unsigned char b = p[i];
      if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      skip = static_cast<std::size_t>(i) + 1;
    }
    out.append("\xEF\xBF\xBD");
    // The next offset counts from the shortened view.
    s.remove_prefix(bad + skip);
    bad = utf8_error_offset(s);
  }
  out.append(s);
  return out;
}

}  // namespace velmar::ffi::lua
