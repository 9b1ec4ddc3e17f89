// Closing a connection: for good (the owner's close job, and the state's
// end), SQLite only (kept VFS, for a reopen), and the suspension of a
// connection whose replay could not finish; plus the quiescence check every
// local synchronisation operation makes.
#include <optional>
#include <utility>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/sql/captured_execution.hpp"

namespace tessoradb::runtime {
namespace {

// The first failure of several steps that all run.
class FirstFailure {
 public:
  void note(const Result<void>& step) {
    if (!step && !first_) first_ = step.error();
  }
  Result<void> result() && {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  std::optional<TessoraDbRuntimeError> first_;
};

}  // namespace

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

Result<void> close_wal_sqlite(SqliteConnection& connection, RegisteredWalVfs& vfs) {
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
    return refuse(
        {ErrorKind::ReadOnlyRevision, "exact-revision session cannot write the main database"});
  }
  if (auto begun = capture.begin_kind(WalBracketKind::Checkpoint); !begun) {
    return refuse(std::move(begun.error()));
  }
  // SQLite's closing checkpoint writes the committed pages into the main
  // file through the VFS, inside this bracket.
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

SqliteSessionState::~SqliteSessionState() {
  // Dropped without its close job (an owner that contained an exception, a
  // failed construction): the same sequence, then SQLite's handle before
  // the storage that holds its VFS.
  (void)close();
  connection_.reset();
}

Result<void> SqliteSessionState::close_sqlite() {
  if (!connection_) return {};
  SqliteConnection& connection = *connection_;
  Result<void> closed;
  if (exact_revision_) {
    closed = rollback_active_connection(connection, storage_.capture_vfs());
    if (closed) closed = connection.close();
  } else if (RegisteredWalVfs* wal = storage_.wal_vfs()) {
    closed = close_wal_sqlite(connection, *wal);
  } else if (RegisteredRollbackVfs* rollback = storage_.rollback_vfs()) {
    closed = close_rollback_sqlite(connection, *rollback);
  } else {
    closed = connection.close();
  }
  if (!connection.is_open()) connection_.reset();
  return closed;
}

Result<void> SqliteSessionState::close() {
  FirstFailure first;
  // A soft checkpoint still queued finds itself stale.
  first.note(checkpoints_.invalidate());
  first.note(close_sqlite());
  if (!exact_revision_ && storage_.capture_active()) {
    TransactionCapture& capture = storage_.capture_vfs()->transaction_capture();
    Result<void> ended = capture.mark_rollback_only();
    if (ended) ended = capture.end(false);
    first.note(ended);
  }
  // A SQLite connection that could not close may still call its VFS.
  if (!connection_) first.note(storage_.close_vfs());
  return std::move(first).result();
}

Result<void> SqliteSessionState::close_connection_only() {
  if (!connection_) return {};
  if (settings_current_) settings_ = connection_->settings();
  Result<void> closed = close_sqlite();
  if (!connection_) {
    attachment_ = Detached{};
    busy_timeout_applied_ = false;
  }
  return closed;
}

Result<void> SqliteSessionState::suspend_for_incomplete_replay(
    std::shared_ptr<PoisonableMutex> lock) {
  if (exact_revision_ || attachment() != AttachmentTag::Attached) return {};
  // A failed question counts as a replay left unfinished: suspending is the
  // safe side.
  auto active = replay_active();
  if (active && !*active) return {};
  Result<void> closed = checkpoints_.invalidate();
  if (closed) closed = close_connection_only();
  if (connection_) {
    attachment_ = Failed{};
  } else {
    attachment_ = Suspended{std::move(lock)};
  }
  return closed;
}

Result<void> SqliteSessionState::require_quiescent() {
  if (auto healthy = require_prefetch_healthy(); !healthy) return healthy;
  // Detached only ever follows an attach, so its configuration is present.
  if (attachment() == AttachmentTag::Failed || attachment() == AttachmentTag::Detached) {
    return fail(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen");
  }
  if (connection_) {
    auto in_transaction = connection_->in_transaction();
    if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
    if (*in_transaction) {
      return fail(ErrorKind::ContractViolation,
                  "local synchronization requires SQLite autocommit mode");
    }
  }
  if (storage_.capture_active()) {
    return fail(ErrorKind::ContractViolation,
                "local synchronization requires a terminal transaction bracket");
  }
  return {};
}

}  // namespace tessoradb::runtime
