#include "runtime/platform/thread_identity.hpp"

#include <atomic>
#include <utility>

namespace tessoradb::runtime::platform {
namespace {

// 2^64 identities outlast any process, so exhaustion needs no answer.
std::atomic<ThreadIdentity> next_identity{1};

// Zero while the thread acts for nobody else.
thread_local ThreadIdentity acting_for = 0;

}  // namespace

ThreadIdentity current_thread_identity() noexcept {
  if (acting_for != 0) return acting_for;
  thread_local const ThreadIdentity identity =
      next_identity.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

ActingIdentity::ActingIdentity(ThreadIdentity other) noexcept
    : previous_(std::exchange(acting_for, other)) {}

ActingIdentity::~ActingIdentity() {
  acting_for = previous_;
}

}  // namespace tessoradb::runtime::platform
