// UTF-8 validity as the Lua boundary checks it: strings that enter the library from Lua
// must be well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::ffi::lua {

inline constexpr std::size_t kValidUtf8 = static_cast<std::size_t>(-1);

// Offset of the first byte that starts an ill-formed sequence, or kValidUtf8.
std::size_t utf8_error_offset(std::string_view s) noexcept;

inline bool is_valid_utf8(std::string_view s) noexcept { return utf8_error_offset(s) == kValidUtf8; }

// `s` with each maximal ill-formed subsequence replaced by U+FFFD, for bytes that must
// become text whatever they hold (a file path from Lua, a log line).
std::string utf8_lossy(std::string_view s);

}  // namespace velmar::ffi::lua
