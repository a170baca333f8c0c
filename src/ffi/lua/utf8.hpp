// UTF-8 validity as the Lua boundary checks it: strings that enter the library from Lua
// must be well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <string_view>

namespace velmar::ffi::lua {

bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace velmar::ffi::lua
