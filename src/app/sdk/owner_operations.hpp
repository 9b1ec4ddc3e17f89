// The SQL operations a database and a connection share, run on one owner of
// SQL under the owner discipline (see owner_discipline.hpp): statements,
// statement classification and explicit transactions. Each owner keeps its
// own error for a closed owner and its own query settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/integrator/client_values.hpp"
#include "app/sdk/owner_discipline.hpp"
#include "app/sdk/queries.hpp"
#include "app/sdk/rows.hpp"
#include "app/sdk/sql_owner.hpp"
#include "app/sdk/statement_admission.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"

namespace tessoradb::app {

// A commit's flush that failed once its statement had run, as the
// runtime's answer to the statement would have carried it: for a caller
// that waited for the flush itself, after the statement's call returned.
TessoraDBError flush_failure(runtime::platform::LeftWait::Failure failure);

class OwnerOperations {
 public:
  // `owner` runs the SQL until `mark_closed`; `closed_error` is what an
  // operation on the closed owner answers; `timeout_ms` is the busy timeout
  // still to apply; `has_remote` whether the database was opened over a
  // Remote (a refusal for the local budget then hints at synchronising).
  OwnerOperations(SqlOwner& owner, std::uint64_t session_handle,
                  std::optional<std::uint64_t> timeout_ms, TessoraDBError (*closed_error)(),
                  bool has_remote);
  OwnerOperations(const OwnerOperations&) = delete;
  OwnerOperations& operator=(const OwnerOperations&) = delete;

  // invalid_state from inside the session's own synchronisation hook.
  Result<void> refuse_own_sync_hook() const;
  // Not from inside the own sync hook, then the operation lock.
  Result<OperationGuard> lock();
  // The same, refused with the closed error once closed.
  Result<OperationGuard> lock_open();
  // Rolls back a transaction a released handle left behind; the lock held
  // and the owner open.
  Result<void> settle();
  // The discipline every SQL operation starts with: the open owner under
  // the lock, settled and with its busy timeout applied.
  Result<AdmittedOperation> begin_operation();
  // The same for one statement, which then runs beside the statements
  // already under way (`OperationGuard::let_statement_run`): it waits for
  // them only when a released transaction or the busy timeout is still to
  // be dealt with.
  Result<AdmittedOperation> begin_statement();

  // Called under the lock once the owner is closed; no operation reaches it
  // afterwards.
  void mark_closed() noexcept { owner_ = nullptr; }
  bool closed() const noexcept { return owner_ == nullptr; }
  // Whether a released transaction handle may have left SQLite inside a
  // transaction not yet rolled back.
  bool unsettled() const noexcept { return unsettled_.load(std::memory_order_acquire); }
  // Whether a plain read may be answered on another connection of the
  // session without this owner's lock: nothing suggests that SQLite holds a
  // transaction here (whose own writes such a read could not see), and no
  // operation failed unexpectedly. A read racing with a begin reads what was
  // committed before it, as it would had it run first.
  bool reads_elsewhere() const noexcept {
    return !transaction_maybe_open_.load(std::memory_order_acquire) && !unsettled() &&
           !operation_lock_.poisoned();
  }

  Result<ExecuteResult> execute(std::string_view sql, const integrator::Bindings& bindings);
  Result<Rows> query(std::string_view sql, const integrator::Bindings& bindings,
                     const QuerySettings& settings);

  Result<StatementInfo> statement_info(std::string_view sql);
  // True for a query, false for an execute.
  Result<bool> statement_kind(std::string_view sql);
  Result<StatementMetadata> statement_metadata(std::string_view sql);
  Result<StatementAdmission> statement_admission(std::string_view sql);

  // Transactions; see transactions.hpp.
  Result<void> transaction_begin(std::uint32_t mode);
  // DuckDB reads committed state only, so it is refused inside a transaction.
  Result<Rows> transaction_query(std::string_view sql, const integrator::Bindings& bindings,
                                 const QuerySettings& settings);
  // A released handle's transaction counts as open until it is settled.
  Result<bool> transaction_active();
  Result<void> transaction_commit();
  Result<void> transaction_rollback();
  // Marks the owner as possibly inside a transaction whose handle is gone.
  Result<void> transaction_unsettled();

 private:
  // Records SQLite's answer whether it holds a transaction; a failure to
  // ask keeps what was known. Called under the operation lock.
  void observe_transaction();

  // Read and written only under the operation lock.
  SqlOwner* owner_;
  std::uint64_t session_handle_;
  TessoraDBError (*closed_error_)();
  bool has_remote_;
  OperationLock operation_lock_;
  PendingTimeout pending_timeout_;
  std::atomic<bool> unsettled_{false};
  // Set before a transaction begins; cleared when SQLite answers that it
  // holds none, or once a released handle's transaction is rolled back.
  std::atomic<bool> transaction_maybe_open_{false};
};

}  // namespace tessoradb::app
