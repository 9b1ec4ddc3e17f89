/*
 * Hands out increasing identities from one process-wide atomic counter, failing at the maximum
 * instead of wrapping round.
 */
#include "runtime/session/prefetch_runtime_identity.hpp"

#include <atomic>
#include <limits>

#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime {
namespace {

// The last identity handed out: from 0, the first is 1.
std::atomic<std::uint64_t> last_identity{0};

}  // namespace

Result<std::uint64_t> next_prefetch_runtime_identity() {
  std::uint64_t last = last_identity.load(std::memory_order_relaxed);
  // A failed exchange reloads `last`, so the limit is checked again before every retry.
  do {
    if (last == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(session::prefetch_identities_exhausted());
    }
  } while (!last_identity.compare_exchange_weak(last, last + 1, std::memory_order_relaxed));
  return last + 1;
}

void set_last_prefetch_runtime_identity_for_testing(std::uint64_t last) {
  last_identity.store(last, std::memory_order_relaxed);
}

}  // namespace tessoradb::runtime
