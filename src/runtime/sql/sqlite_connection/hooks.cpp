// The application hooks and the end of every observed statement.
#include <sqlite3.h>

#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

Result<void> SqliteConnection::set_commit_hook(SqliteCommitHook hook) {
  if (auto guarded = guard(); !guarded) return guarded;
  hooks_->application_commit_hook = std::move(hook);
  // commit_hook vetoes while a failure is pending, so one left by the previous hook would block
  // commits under the new one.
  hooks_->pending_failure.reset();
  return {};
}

Result<void> SqliteConnection::set_rollback_hook(SqliteRollbackHook hook) {
  if (auto guarded = guard(); !guarded) return guarded;
  hooks_->application_rollback_hook = std::move(hook);
  hooks_->pending_failure.reset();
  return {};
}

// Until this runs or a hook is replaced, a pending failure keeps commit_hook vetoing.
void SqliteConnection::clear_hook_failure() noexcept {
  hooks_->pending_failure.reset();
}

Result<void> SqliteConnection::finish_observed(PreparedStatement&& statement) {
  const int step_code = observation_.extended;
  if (Result<void> finished = std::move(statement).finish(); !finished) {
    // sqlite3_finalize repeats the last step's failure; that one was
    // reported already.
    const auto* detail = finished.error().detail().get<ErrorDetail::Sqlite>();
    // If a step failed with 2067 (a unique constraint) and finalizing returns 2067 again, it is
    // the same failure and the transaction check still follows. A different code is a new failure
    // and becomes the cleanup note.
    const bool repeat = observation_.step_entered && step_code != 0 && detail != nullptr &&
                        detail->extended_code == step_code;
    if (!repeat) {
      uncertainty_.cleanup = finished.error().message();
      return finished;
    }
  }
  Result<bool> open_transaction = in_transaction();
  if (!open_transaction) return fail(std::move(open_transaction.error()));
  // A changed transaction state is recorded as uncertainty, not returned as an error.
  if (*open_transaction != observation_.in_transaction) {
    uncertainty_.cleanup = "transaction state changed during cleanup";
  }
  return {};
}

void SqliteConnection::note_transaction_change() {
  // Autocommit is 0 while a transaction is open.
  if ((sqlite3_get_autocommit(db_) == 0) != observation_.in_transaction) {
    uncertainty_.cleanup = "transaction state changed during cleanup";
  }
}

}  // namespace tessoradb::runtime
