// UTF-8 validity as the Lua boundary checks it: strings that enter the library from Lua
// must be well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// The check itself is the engine's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rope/utf8.hpp"

namespace velmar::ffi::lua {

inline constexpr std::size_t kValidUtf8 = sorvane::utf8::kValid;

// Offset of the first byte that starts an ill-formed sequence, or kValidUtf8.
inline std::size_t utf8_error_offset(std::string_view s) noexcept { return sorvane::utf8::error_offset(s); }

inline bool is_valid_utf8(std::string_view s) noexcept { return sorvane::utf8::is_valid(s); }

// `s` with each maximal ill-formed subsequence replaced by U+FFFD, for bytes that must
// become text whatever they hold (a file path from Lua, a log line).
std::string utf8_lossy(std::string_view s);

}  // namespace velmar::ffi::lua
