// Warming the processor's cache ahead of a walk. A walk over many commits,
// recipes or ids visits blocks that lie wherever they were allocated, and
// would wait on memory at each one; asking for the next few while this one
// is worked on hides that wait. Only hints: nothing is read, and a wrong
// address costs nothing. (Fetching a sparse session's pages is another
// matter, in prefetch/.)
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>

namespace tessoradb::runtime {

inline constexpr std::size_t kCacheLineBytes = 64;

// How many elements ahead of a walk their memory is asked for: far enough
// that the lines arrive before the walk does, near enough that they are not
// pushed out again first. Chosen with publication_plan_bench
// (BM_MakePublicationPlan, 10,000 commits) and remote_read_bench
// (BM_Stabilisation, 1,000 revisions), 4, 8 and 16 side by side: 4 was
// slower in every row (fastest of 12 runs, plain plan 16.3 ms against 14.2
// at 8, sealed 134 against 85, the proof path 16.4 against 11.4), 16 was
// within the noise of 8 on a busy machine; 8 is also what every walk used
// before they shared it.
inline constexpr std::size_t kWarmingDistance = 8;

// Asks for the one cache line holding `at`.
inline void warm_line(const void* at) noexcept { __builtin_prefetch(at); }

// Asks for the cache lines of the `bytes` bytes from `at`.
inline void warm_lines(const void* at, std::size_t bytes) noexcept {
  const auto* first = static_cast<const char*>(at);
  for (std::size_t offset = 0; offset < bytes; offset += kCacheLineBytes) warm_line(first + offset);
}

// One step of a walk over `range` that is at index `at`: `warm` is called
// with the element `distance` places further on, when there is one. The
// loop stays the caller's, so it may stop early.
template <class Range, class Warm>
void warm_ahead(const Range& range, std::size_t at, Warm&& warm,
                std::size_t distance = kWarmingDistance) {
  if (at + distance < std::size(range)) std::invoke(warm, range[at + distance]);
}

}  // namespace tessoradb::runtime
