// UTF-8 validity as the Lua boundary checks it: strings that enter the library from Lua
// must be well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmar::ffi::lua {

inline constexpr std::size_t kValidUtf8 = static_cast<std::size_t>(-1);

// Offset of the first byte that starts an ill-formed sequence, or kValidUtf8.
std::size_t utf8_error_offset(std::string_view s) noexcept;

inline bool is_valid_utf8(std::string_view s) noexcept { return utf8_error_offset(s) == kValidUtf8; }

}  // namespace velmar::ffi::lua
