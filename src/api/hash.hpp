// Content hash of a buffer text: XXH3-64 (seed 0, default secret) over the UTF-8 bytes,
// reinterpreted as a signed 64-bit integer. The editor hashes its own copy with the
// module function `hash` and compares it with the hash carried by every tenth update.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmar {

std::int64_t content_hash(std::string_view text) noexcept;

}  // namespace velmar
