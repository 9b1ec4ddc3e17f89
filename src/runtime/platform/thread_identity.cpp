#include "runtime/platform/thread_identity.hpp"

#include <atomic>
#include <utility>

namespace tessoradb::runtime::platform {
namespace {

// 2^64 identities outlast any process, so exhaustion needs no answer.
std::atomic<ThreadIdentity> next_identity{1};

// One constant-initialised record, so that asking costs one thread-local
// lookup and no guard: every owner check asks.
struct ThreadIdentities {
  // Drawn at the thread's first question; zero before.
  ThreadIdentity own = 0;
  // Zero while the thread acts for nobody else.
  ThreadIdentity acting_for = 0;
};
constinit thread_local ThreadIdentities identities;

}  // namespace

ThreadIdentity current_thread_identity() noexcept {
  ThreadIdentities& self = identities;
  if (self.acting_for != 0) return self.acting_for;
  if (self.own == 0) self.own = next_identity.fetch_add(1, std::memory_order_relaxed);
  return self.own;
}

ActingIdentity::ActingIdentity(ThreadIdentity other) noexcept
    : previous_(std::exchange(identities.acting_for, other)) {}

ActingIdentity::~ActingIdentity() {
  identities.acting_for = previous_;
}

}  // namespace tessoradb::runtime::platform
