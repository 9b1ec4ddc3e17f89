#include "runtime/owner/handoff_spin.hpp"

namespace tessoradb::runtime {
namespace {

// Measured with bench/owner_bench.cpp (BM_OwnerHandoffByBudget): a park and
// its wake-up cost about 25 us per hand-off on the machines we run on, a
// round trip twice that; a caller that comes back within 40 us of its reply
// is caught by a 50 us poll, not by a 20 us one. A waiter that polls this
// long is never worse off than twice the parks it avoids.
constexpr std::chrono::microseconds kStandardBudget{50};

}  // namespace

HandoffSpin HandoffSpin::standard() noexcept {
  // Asked each time: an owner starts rarely, and a process may be pinned to
  // fewer CPUs after it started.
  if (platform::usable_cpu_count() <= 1) return none();
  return HandoffSpin{kStandardBudget, true};
}

}  // namespace tessoradb::runtime
