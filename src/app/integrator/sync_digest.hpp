// Revisions, identifiers and bases as the client keeps them: the 32 raw
// bytes of the SHA-256 value, copied out of the runtime's records.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tessoradb::app::integrator {

using Digest = std::array<std::uint8_t, 32>;

inline Digest digest_from(const std::uint8_t (&field)[32]) {
  Digest digest;
  std::copy(std::begin(field), std::end(field), digest.begin());
  return digest;
}

inline bool all_zero(const std::uint8_t (&field)[32]) {
  return std::all_of(std::begin(field), std::end(field),
                     [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace tessoradb::app::integrator
