// The connection's storage forms: statements captured or plain, rollback
// of whatever is open, and the close of each form.
#include "runtime/capture/capture_errors.hpp"
#include "runtime/session/connection_owner/connection_forms.hpp"

#include <optional>
#include <utility>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/sql/captured_execution.hpp"

namespace tessoradb::runtime {

Result<SqliteRows> execute_by_form(SqliteConnection& connection, SqliteCaptureVfs* vfs,
                                   std::string_view sql, const SqliteBindings& bindings,
                                   RowsEncoder* encoded) {
  if (vfs) return execute_captured(connection, *vfs, sql, bindings, encoded);
  return connection.execute_observed(sql, bindings, nullptr, encoded);
}

Result<void> rollback_active_connection(SqliteConnection& connection, SqliteCaptureVfs* vfs) {
  auto in_transaction = connection.in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  if (!vfs) {
    if (!*in_transaction) return {};
    auto rolled_back = connection.execute("ROLLBACK", SqliteBindings());
    if (!rolled_back) return std::unexpected(std::move(rolled_back.error()));
    return {};
  }
  if (*in_transaction) return rollback_captured(connection, *vfs);
  TransactionCapture& capture = vfs->transaction_capture();
  if (!capture.active()) return {};
  // A closed capture refuses both with its own "... capture is closed".
  if (auto marked = capture.mark_rollback_only(); !marked) return marked;
  return capture.end(false);
}

Result<void> close_wal_sqlite(SqliteConnection& connection, RegisteredWalVfs& vfs,
                              ClosingCheckpoint checkpoint) {
  auto in_transaction = connection.in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  std::optional<TessoraDbRuntimeError> rollback_failure;
  if (*in_transaction) {
    if (auto rolled_back = rollback_captured(connection, vfs); !rolled_back) {
      rollback_failure = std::move(rolled_back.error());
    }
  }
  // Refusals leave SQLite open; a failed rollback is what the caller needs
  // to hear about first.
  auto refuse = [&](TessoraDbRuntimeError error) -> Result<void> {
    return std::unexpected(rollback_failure ? std::move(*rollback_failure) : std::move(error));
  };
  WalCapture& capture = vfs.capture();
  if (capture.active()) {
    return refuse({ErrorKind::InternalFailure,
                   "WAL capture bracket remained active before close checkpoint"});
  }
  if (capture.exact_revision()) {
    return refuse(capture::exact_revision_write());
  }
  if (auto begun = capture.begin_kind(WalBracketKind::Checkpoint); !begun) {
    return refuse(std::move(begun.error()));
  }
  // SQLite's closing checkpoint writes the committed pages into the main
  // file through the VFS, inside this bracket.
  // A log kept apart from the session's is dropped with its last
  // connection: what a checkpoint moved would go with it.
  if (checkpoint == ClosingCheckpoint::Skip || !capture.database()->publishes_views()) {
    connection.skip_closing_checkpoint();
  }
  vfs.clear_error();
  Result<void> closed = connection.close();
  std::optional<TessoraDbRuntimeError> recorded = vfs.take_error();
  Result<void> ended = capture.end(closed.has_value() && !recorded);
  if (rollback_failure) return std::unexpected(std::move(*rollback_failure));
  if (recorded) return std::unexpected(std::move(*recorded));
  if (!closed) return closed;
  return ended;
}

Result<void> close_rollback_sqlite(SqliteConnection& connection, RegisteredRollbackVfs& vfs) {
  auto in_transaction = connection.in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  // Whatever is open ends uncommitted; SQLite closes even when that fails,
  // and the failure is the one reported.
  Result<void> ended = rollback_active_connection(connection, &vfs);
  Result<void> closed = connection.close();
  if (!ended) return ended;
  return closed;
}

}  // namespace tessoradb::runtime
