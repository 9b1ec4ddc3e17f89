/*
 * Guards take the mutex, note its poison mark, and set that mark when an exception unwinds them.
 */
#include "runtime/platform/poisonable_mutex.hpp"

namespace tessoradb::runtime {

PoisonableMutex::Guard::Guard(PoisonableMutex& mutex)
    : mutex_(&mutex), lock_(mutex.mutex_), poisoned_on_entry_(mutex.is_poisoned()) {}

PoisonableMutex::Guard::Guard(PoisonableMutex& mutex, std::try_to_lock_t)
    : mutex_(&mutex),
      lock_(mutex.mutex_, std::try_to_lock),
      poisoned_on_entry_(lock_.owns_lock() && mutex.is_poisoned()) {}

void PoisonableMutex::Guard::unlock() noexcept {
  // Moved-from, failed and already released guards stop here.
  if (!lock_.owns_lock()) return;
  // The holder is being left by an exception.
  if (unwinding_.unwinding()) {
    // Set before the unlock, so the next holder sees it.
    mutex_->poisoned_.store(true, std::memory_order_release);
  }
  lock_.unlock();
}

}  // namespace tessoradb::runtime
