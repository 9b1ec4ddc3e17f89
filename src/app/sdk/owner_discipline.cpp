#include "app/sdk/owner_discipline.hpp"

#include "app/integrator/auto_sync_observer.hpp"
#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

OperationGuard::~OperationGuard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_) {
    lock_->poisoned_.store(true, std::memory_order_release);
  }
  lock_->mutex_.unlock();
}

Result<OperationGuard> lock_operation(OperationLock& lock) {
  lock.mutex_.lock();
  if (lock.poisoned()) {
    lock.mutex_.unlock();
    return std::unexpected(errors::operation_lock_poisoned());
  }
  return OperationGuard(lock);
}

Result<void> refuse_inside_own_sync_hook(std::uint64_t session_handle) {
  const auto observed = integrator::observed_session_on_this_thread();
  if (observed && session_handle != 0 && *observed == session_handle) {
    return std::unexpected(errors::used_inside_own_sync_hook());
  }
  return {};
}

}  // namespace tessoradb::app
