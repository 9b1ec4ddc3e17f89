// Prefetch counters and epochs stop at the largest value instead of
// wrapping: a wrapped counter would report a fresh start that never happened.
#pragma once

#include <cstdint>
#include <limits>

namespace tessoradb::runtime {

constexpr void add_saturating(std::uint64_t& counter, std::uint64_t amount) noexcept {
  if (__builtin_add_overflow(counter, amount, &counter)) {
    counter = std::numeric_limits<std::uint64_t>::max();
  }
}

}  // namespace tessoradb::runtime
