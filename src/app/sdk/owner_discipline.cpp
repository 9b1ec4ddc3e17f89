/*
 * Admission to an owner works in two stages: `mutex_` lets one caller in at a time, and
 * `statements_` tracks statements that run on after giving `mutex_` back. Both lock functions
 * return a guard whose destructor undoes whatever is still held. Settling and the timeout then use
 * the owner directly, so callers run them while holding that guard.
 */
#include "app/sdk/owner_discipline.hpp"

#include "app/integrator/auto_sync_observer.hpp"
#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

OperationGuard::~OperationGuard() {
  // Null after a move or after `let_statement_run`; a share still held is then released by the
  // member's own destructor.
  if (lock_ == nullptr) return;
  if (unwinding_.unwinding()) {
    // Stored before `mutex_` is released, so the next caller to lock it already sees the poison.
    lock_->poisoned_.store(true, std::memory_order_release);
  }
  if (alone_.owns_lock()) alone_.unlock();
  lock_->mutex_.unlock();
}

void OperationGuard::wait_for_statements() {
  if (lock_ != nullptr && !alone_.owns_lock()) alone_ = std::unique_lock(lock_->statements_);
}

void OperationGuard::let_statement_run() noexcept {
  if (lock_ == nullptr) return;
  // Nobody takes the statements' lock whole between these two: each such
  // taker holds `mutex_` first.
  if (alone_.owns_lock()) alone_.unlock();
  // Taken before `mutex_` goes, or a whole-lock operation could slip in ahead of the admitted
  // statement.
  statement_ = std::shared_lock(lock_->statements_);
  std::exchange(lock_, nullptr)->mutex_.unlock();
}

void OperationGuard::end_statement() noexcept {
  if (statement_.owns_lock()) statement_.unlock();
}

Result<OperationGuard> lock_operation(OperationLock& lock) {
  lock.mutex_.lock();
  if (lock.poisoned()) {
    lock.mutex_.unlock();
    return std::unexpected(errors::operation_lock_poisoned());
  }
  // Statements admitted earlier end without the mutex.
  return OperationGuard(lock, std::unique_lock(lock.statements_));
}

Result<OperationGuard> lock_statement(OperationLock& lock) {
  lock.mutex_.lock();
  if (lock.poisoned()) {
    lock.mutex_.unlock();
    return std::unexpected(errors::operation_lock_poisoned());
  }
  return OperationGuard(lock);
}

Result<void> refuse_inside_own_sync_hook(std::uint64_t session_handle) {
  const auto observed = integrator::observed_session_on_this_thread();
  // A zero handle matches no session, so such an owner is not refused here.
  if (observed && session_handle != 0 && *observed == session_handle) {
    return std::unexpected(errors::used_inside_own_sync_hook());
  }
  return {};
}

Result<void> settle_owner(SqlOwner& owner, std::atomic<bool>& unsettled) {
  if (!unsettled.load(std::memory_order_acquire)) return {};
  auto inside = owner.in_transaction_raw();
  if (!inside) return std::unexpected(translate(std::move(inside.error())));
  // SQLite fails a ROLLBACK outside a transaction, and the released one may already have ended.
  if (*inside) {
    auto rolled_back = owner.execute_raw("ROLLBACK", integrator::Bindings());
    if (!rolled_back) return std::unexpected(translate(std::move(rolled_back.error())));
  }
  unsettled.store(false, std::memory_order_release);
  return {};
}

Result<void> configure_pending_timeout(SqlOwner& owner, PendingTimeout& pending) {
  // The callback runs under the mutex of `pending`, so it must not call `pending.pending()`.
  return pending.apply_with([&](std::uint64_t milliseconds) -> Result<void> {
    auto applied = owner.initialize_busy_timeout_raw(milliseconds);
    if (!applied) return std::unexpected(translate(std::move(applied.error())));
    return {};
  });
}

}  // namespace tessoradb::app
