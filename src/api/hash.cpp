/*
 * Hashes text with XXH3; a hash with its top bit set comes out negative.
 */
#include "api/hash.hpp"

#include <bit>

#include <xxhash.h>

namespace velmar {

std::int64_t content_hash(std::string_view text) noexcept {
  return std::bit_cast<std::int64_t>(static_cast<std::uint64_t>(XXH3_64bits(text.data(), text.size())));
}

}  // namespace velmar
