// What every owner of SQL (a database, a connection) does before it touches
// its SQLite connection: refuse a call from inside its own synchronisation
// hook, take its operation lock, roll back a transaction a released handle
// left behind, and apply the busy timeout still pending from creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/sdk/sql_owner.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "runtime/platform/unwinding.hpp"

namespace tessoradb::app {

// Serialises the operations of one owner. Poisoned for good when an
// operation fails unexpectedly (an exception unwinds through its guard):
// the state it left behind cannot be trusted.
//
// A statement is admitted under the lock and may then run with it let go
// (`OperationGuard::let_statement_run`), so that statements of several
// threads meet in SQLite rather than here; every other operation, once it
// holds the lock, waits for such statements to end. A statement's share
// goes back once the statement no longer touches the owner and only its
// commit's flush is left to wait for (`OperationGuard::end_statement`), so
// no operation waits for another's flush. Lock order: `mutex_`, then
// `statements_`.
class OperationLock {
 public:
  OperationLock() = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class OperationGuard;
  friend Result<class OperationGuard> lock_operation(OperationLock& lock);
  friend Result<class OperationGuard> lock_statement(OperationLock& lock);

  std::mutex mutex_;
  // Shared by each statement running after the lock was let go; whole by
  // the operation that holds `mutex_`.
  std::shared_mutex statements_;
  std::atomic<bool> poisoned_{false};
};

// Holds an owner's operation lock until the operation ends, on every path.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)),
        alone_(std::move(other.alone_)),
        statement_(std::move(other.statement_)),
        unwinding_(other.unwinding_) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

  // For a guard of `lock_statement`: waits for the statements under way
  // as `lock_operation` does, for a statement whose admission must run
  // alone.
  void wait_for_statements();
  // For an operation that is one statement, admitted: lets the lock go and
  // keeps only the statement's share, which the next operation that is not
  // a statement waits for. A failure from here on poisons nothing: what the
  // lock guards was not touched.
  void let_statement_run() noexcept;
  // For a statement let run: gives its share back before the call ends,
  // once nothing the lock guards is touched any more (what is left is the
  // wait for its commit's flush).
  void end_statement() noexcept;

 private:
  friend Result<OperationGuard> lock_operation(OperationLock& lock);
  friend Result<OperationGuard> lock_statement(OperationLock& lock);
  OperationGuard(OperationLock& lock, std::unique_lock<std::shared_mutex> alone) noexcept
      : lock_(&lock), alone_(std::move(alone)) {}
  explicit OperationGuard(OperationLock& lock) noexcept : lock_(&lock) {}

  // Set while `mutex_` is held.
  OperationLock* lock_;
  std::unique_lock<std::shared_mutex> alone_;
  std::shared_lock<std::shared_mutex> statement_;
  runtime::platform::UnwindDetector unwinding_;
};

// Waits for the lock, then for the statements under way. A poisoned lock is
// released at once and refused with internal_failure.
Result<OperationGuard> lock_operation(OperationLock& lock);
// The lock for the admission of one statement, which does not wait for the
// statements under way: statements meet in SQLite.
Result<OperationGuard> lock_statement(OperationLock& lock);

// invalid_state when this thread is running the synchronisation hook of the
// session `session_handle`: that hook runs inside a step of the session's
// sync driver, which an operation of the same database may be holding its
// lock to wait for, so waiting here could never end.
Result<void> refuse_inside_own_sync_hook(std::uint64_t session_handle);

// The busy timeout an owner still has to apply to its SQLite connection.
// Kept until an application succeeds, so a failed one is tried again by the
// next operation.
class PendingTimeout {
 public:
  explicit PendingTimeout(std::optional<std::uint64_t> milliseconds)
      : value_(milliseconds), settled_(!milliseconds) {}

  // Calls `apply(milliseconds)` when a timeout is pending and clears it once
  // that succeeds; `apply`'s error is returned with the timeout kept.
  template <typename Apply>
  Result<void> apply_with(Apply&& apply) {
    // Every operation asks; once applied, a timeout never comes back, so the
    // flag alone answers without the mutex. Its release store follows the
    // reset, and whoever reads it set has nothing left to order with.
    if (settled_.load(std::memory_order_acquire)) return {};
    std::lock_guard guard(mutex_);
    if (!value_) return {};
    Result<void> applied = apply(*value_);
    if (applied) {
      value_.reset();
      settled_.store(true, std::memory_order_release);
    }
    return applied;
  }

  std::optional<std::uint64_t> pending() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  // Whether no timeout is left to apply, for good.
  bool settled() const noexcept { return settled_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> value_;
  // Set once `value_` is empty for good.
  std::atomic<bool> settled_;
};

// Rolls back what a released transaction handle may have left open on
// `owner`, before anything else runs there. The flag is cleared only once
// SQLite is known to be outside a transaction; a failure keeps it set.
Result<void> settle_owner(SqlOwner& owner, std::atomic<bool>& unsettled);

// Applies the owner's pending busy timeout, if any (see PendingTimeout).
Result<void> configure_pending_timeout(SqlOwner& owner, PendingTimeout& pending);

// An operation let through the owner discipline: the lock held until it
// ends, and the owner to run its SQL on.
struct AdmittedOperation {
  OperationGuard guard;
  SqlOwner& owner;
};

}  // namespace tessoradb::app
