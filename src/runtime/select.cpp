/*
 * Draws a uniform index in [0, n) from a per-thread generator; n must be nonzero.
 */
#include "runtime/select.hpp"

#include <random>

namespace velmar::runtime::detail {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace velmar::runtime::detail
