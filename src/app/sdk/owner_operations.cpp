#include "app/sdk/owner_operations.hpp"

#include <utility>

#include "app/integrator/client_errors.hpp"
#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/transactions.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"

namespace tessoradb::app {

OwnerOperations::OwnerOperations(SqlOwner& owner, std::uint64_t session_handle,
                                 std::optional<std::uint64_t> timeout_ms,
                                 TessoraDBError (*closed_error)(), bool has_remote)
    : owner_(&owner),
      session_handle_(session_handle),
      closed_error_(closed_error),
      has_remote_(has_remote),
      pending_timeout_(timeout_ms) {}

Result<void> OwnerOperations::refuse_own_sync_hook() const {
  return refuse_inside_own_sync_hook(session_handle_);
}

Result<OperationGuard> OwnerOperations::lock() {
  if (auto refused = refuse_own_sync_hook(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return lock_operation(operation_lock_);
}

Result<OperationGuard> OwnerOperations::lock_open() {
  auto guard = lock();
  if (!guard) return guard;
  if (closed()) return std::unexpected(closed_error_());
  return guard;
}

Result<void> OwnerOperations::settle() {
  if (!unsettled()) return {};
  auto settled = settle_owner(*owner_, unsettled_);
  if (settled) transaction_maybe_open_.store(false, std::memory_order_release);
  return settled;
}

void OwnerOperations::observe_transaction() {
  auto inside = owner_->in_transaction_raw();
  if (inside) transaction_maybe_open_.store(*inside, std::memory_order_release);
}

Result<AdmittedOperation> OwnerOperations::begin_operation() {
  auto guard = lock_open();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto settled = settle(); !settled) return std::unexpected(std::move(settled.error()));
  if (auto configured = configure_pending_timeout(*owner_, pending_timeout_); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return AdmittedOperation{std::move(*guard), *owner_};
}

Result<AdmittedOperation> OwnerOperations::begin_statement() {
  if (auto refused = refuse_own_sync_hook(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto guard = lock_statement(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (closed()) return std::unexpected(closed_error_());
  if (unsettled() || !pending_timeout_.settled()) {
    guard->wait_for_statements();
    if (auto settled = settle(); !settled) return std::unexpected(std::move(settled.error()));
    if (auto configured = configure_pending_timeout(*owner_, pending_timeout_); !configured) {
      return std::unexpected(std::move(configured.error()));
    }
  }
  return AdmittedOperation{std::move(*guard), *owner_};
}

TessoraDBError flush_failure(runtime::platform::LeftWait::Failure failure) {
  integrator::Error error{std::move(failure.message), failure.code, failure.sqlite_primary_code,
                          failure.sqlite_extended_code};
  if (error.message.empty()) error.message = integrator::operation_failed(error.code).message;
  return translate(std::move(error));
}

namespace {

// The scope of a caller further out that takes this statement's flush
// over, claimed for the statement's call.
class OuterScope {
 public:
  OuterScope() noexcept : scope_(runtime::platform::WaitLeftToCaller::claim_outer()) {}
  OuterScope(const OuterScope&) = delete;
  OuterScope& operator=(const OuterScope&) = delete;
  ~OuterScope() {
    if (scope_ != nullptr) scope_->unclaim();
  }
  // Hands `wait` on: false when there is nobody to hand it to.
  bool hand_on(runtime::platform::LeftWait wait) noexcept {
    return scope_ != nullptr && scope_->leave(std::move(wait));
  }

 private:
  runtime::platform::WaitLeftToCaller* scope_;
};

}  // namespace

Result<ExecuteResult> OwnerOperations::execute(std::string_view sql,
                                               const integrator::Bindings& bindings) {
  const bool has_remote = has_remote_;
  OuterScope outer;
  // Opened before the statement, so that it ends last: whatever leaves its
  // wait here is waited for (or handed on), on every path.
  runtime::platform::WaitLeftToCaller flush_after_statement;
  auto operation = begin_statement();
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (auto admitted = admit_execute(operation->owner, sql); !admitted) {
    return std::unexpected(has_remote ? std::move(admitted.error())
                                      : without_remote(std::move(admitted.error())));
  }
  // The statement runs beside the other threads' statements, SQLite
  // ordering them; every other operation waits for it.
  operation->guard.let_statement_run();
  auto executed = run_admitted_execute(operation->owner, sql, bindings);
  // The statement's whole call is over, the session's wake of its
  // automatic sync included; only its commit's flush is left (and the
  // pause automatic sync may ask after it while another writer publishes),
  // and the next operation on this owner (a read the read connections
  // decline, a transaction's begin, a close, a sync step) need not wait for
  // that.
  operation->guard.end_statement();
  // A caller further out that holds a lock of its own waits once it let
  // that go; a failure there is never the budget refusal that
  // `without_remote` rewrites.
  if (runtime::platform::LeftWait left = flush_after_statement.take(); !outer.hand_on(left)) {
    if (auto failed = left.wait(); failed && executed) {
      executed = std::unexpected(flush_failure(std::move(*failed)));
    }
  }
  if (!executed && !has_remote) return std::unexpected(without_remote(std::move(executed.error())));
  return executed;
}

Result<Rows> OwnerOperations::query(std::string_view sql, const integrator::Bindings& bindings,
                                    const QuerySettings& settings) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return app::query(operation->owner, sql, bindings, settings);
}

Result<StatementInfo> OwnerOperations::statement_info(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return app::statement_info(operation->owner, sql);
}

Result<bool> OwnerOperations::statement_kind(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return statement_is_query(operation->owner, sql);
}

Result<StatementMetadata> OwnerOperations::statement_metadata(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return app::statement_metadata(operation->owner, sql);
}

Result<StatementAdmission> OwnerOperations::statement_admission(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return app::statement_admission(operation->owner, sql);
}

Result<void> OwnerOperations::transaction_begin(std::uint32_t mode) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  transaction_maybe_open_.store(true, std::memory_order_release);
  auto begun = begin_transaction(operation->owner, mode);
  if (!begun) observe_transaction();
  return begun;
}

Result<Rows> OwnerOperations::transaction_query(std::string_view sql,
                                                const integrator::Bindings& bindings,
                                                const QuerySettings& settings) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (settings.engine == QueryEngine::DuckDb) {
    return std::unexpected(errors::analytical_query_in_transaction());
  }
  return app::query(operation->owner, sql, bindings, settings);
}

Result<bool> OwnerOperations::transaction_active() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (unsettled()) return true;
  if (closed()) return std::unexpected(closed_error_());
  auto inside = owner_->in_transaction_raw();
  if (!inside) return std::unexpected(translate(std::move(inside.error())));
  transaction_maybe_open_.store(*inside, std::memory_order_release);
  return *inside;
}

Result<void> OwnerOperations::transaction_commit() {
  OuterScope outer;
  // As for a statement, the commit's flush, and the pause automatic sync
  // may ask after it, come once the operation lock is let go, so that a
  // sync step (the host's conflict resolution among them) does not wait
  // for a paced commit. The flush is waited for here, since what the
  // transaction's handle records of its end follows from it; only the
  // pause is handed on.
  runtime::platform::WaitLeftToCaller flush_after_commit;
  Result<void> answer;
  {
    auto operation = begin_operation();
    if (!operation) return std::unexpected(std::move(operation.error()));
    auto committed = operation->owner.execute_raw("COMMIT", integrator::Bindings());
    observe_transaction();
    if (!committed) {
      TessoraDBError error = translate(std::move(committed.error()));
      answer = std::unexpected(has_remote_ ? std::move(error) : without_remote(std::move(error)));
    }
  }
  runtime::platform::LeftWait left = flush_after_commit.take();
  if (auto failed = left.wait_for_flush(); failed && answer) {
    answer = std::unexpected(flush_failure(std::move(*failed)));
  }
  if (!outer.hand_on(left)) (void)left.wait();
  return answer;
}

Result<void> OwnerOperations::transaction_rollback() {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto rolled_back = rollback_transaction(operation->owner);
  observe_transaction();
  return rolled_back;
}

Result<void> OwnerOperations::transaction_unsettled() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  unsettled_.store(true, std::memory_order_release);
  return {};
}

}  // namespace tessoradb::app
