#include "runtime/platform/poisonable_mutex.hpp"

#include <exception>

namespace tessoradb::runtime {

PoisonableMutex::Guard::Guard(PoisonableMutex& mutex)
    : mutex_(&mutex),
      lock_(mutex.mutex_),
      exceptions_on_entry_(std::uncaught_exceptions()),
      poisoned_on_entry_(mutex.is_poisoned()) {}

void PoisonableMutex::Guard::unlock() noexcept {
  if (!lock_.owns_lock()) return;
  // More exceptions in flight than when the guard was made: the holder is
  // being left by one of them.
  if (std::uncaught_exceptions() > exceptions_on_entry_) {
    mutex_->poisoned_.store(true, std::memory_order_release);
  }
  lock_.unlock();
}

}  // namespace tessoradb::runtime
