// The vocabulary of page requests shared by the scheduler, the coordinator
// and the runtimes: which page of which revision, how urgently, and the
// token a request is known by.
#pragma once

#include <compare>
#include <cstdint>

#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime {

// A smaller value is more urgent.
enum class FetchPriority : std::uint8_t {
  Demand = 0,
  Statement = 1,
  Background = 2,
};

// One page of a remote revision. Ordered by revision, index, digest: within
// one revision this is page order.
struct PrefetchPiece {
  Digest revision;
  std::uint64_t index = 0;
  Digest digest;

  friend bool operator==(const PrefetchPiece&, const PrefetchPiece&) = default;
  friend std::strong_ordering operator<=>(const PrefetchPiece&, const PrefetchPiece&) = default;
};

// Handed out once per request by the scheduler's sequence; never reused.
using RequestToken = std::uint64_t;

}  // namespace tessoradb::runtime
