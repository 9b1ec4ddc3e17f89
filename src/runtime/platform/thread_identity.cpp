#include "runtime/platform/thread_identity.hpp"

#include <atomic>

namespace tessoradb::runtime::platform {
namespace {

// 2^64 identities outlast any process, so exhaustion needs no answer.
std::atomic<ThreadIdentity> next_identity{1};

}  // namespace

ThreadIdentity current_thread_identity() noexcept {
  thread_local const ThreadIdentity identity =
      next_identity.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

}  // namespace tessoradb::runtime::platform
