#pragma once
// UTF-8 helpers for text addressed by character, where a character is one Unicode scalar
// value. Text that comes from outside is checked once (`checked_count`, or `error_offset`
// where the caller reports where it went wrong); the other helpers then assume well-formed
// input and never look past the end of the view. This is the one UTF-8 module of the
// library: the client core and the Lua layer use it too.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sorvane::utf8 {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view s);

// What `error_offset` returns for well-formed text.
inline constexpr std::size_t kValid = static_cast<std::size_t>(-1);

// The byte offset at which the first ill-formed sequence of `s` starts, or kValid.
std::size_t error_offset(std::string_view s);

// The number of characters of `s` when it is well-formed, otherwise none.
std::optional<std::size_t> checked_count(std::string_view s);

// The number of characters of well-formed `s`.
std::size_t count_chars(std::string_view s);

// The byte offset at which character number `chars` of well-formed `s` starts;
// s.size() when `s` has no more than `chars` characters.
std::size_t byte_offset(std::string_view s, std::size_t chars);

// The byte offset of the character that starts `chars` characters before the end of `s`
// (the whole size for 0; 0 when `s` holds fewer). Costs what the tail costs.
std::size_t byte_offset_from_end(std::string_view s, std::size_t chars);

// Whether `b` continues a multi-byte sequence rather than starting a character.
inline bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

}  // namespace sorvane::utf8
