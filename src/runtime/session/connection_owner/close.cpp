// Closing a connection: for good (the owner's close job, and the state's
// end), and SQLite only (kept VFS, for a reopen).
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

SqliteSessionState::~SqliteSessionState() {
  // Dropped without its close job (an owner that contained an exception, a
  // failed construction): the same sequence, then SQLite's handle before
  // the storage that holds its VFS.
  (void)close();
  connection_.reset();
}

Result<void> SqliteSessionState::close_sqlite(ClosingCheckpoint checkpoint) {
  if (!connection_) return {};
  SqliteConnection& connection = *connection_;
  Result<void> closed;
  if (exact_revision_) {
    closed = rollback_active_connection(connection, storage_.capture_vfs());
    if (closed) closed = connection.close();
  } else if (RegisteredWalVfs* wal = storage_.wal_vfs()) {
    closed = close_wal_sqlite(connection, *wal, checkpoint);
  } else if (RegisteredRollbackVfs* rollback = storage_.rollback_vfs()) {
    closed = close_rollback_sqlite(connection, *rollback);
  } else {
    closed = connection.close();
  }
  if (!connection.is_open()) connection_.reset();
  return closed;
}

Result<void> SqliteSessionState::close() {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  FirstFailure first;
  // First, so that no prefetch worker waits on a connection going away.
  first.note(storage_.close_prefetch());
  // Cursors hold statements SQLite would refuse to close under.
  first.note(analytical_cursors_.close_all());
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

Result<void> SqliteSessionState::close_connection_only(ClosingCheckpoint checkpoint) {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  if (!connection_) return {};
  // Finishing a cursor frees its statement even when SQLite reports a
  // failure, so the close goes on; the cursors' failure comes first.
  Result<void> cursors = analytical_cursors_.close_all();
  if (settings_current_) settings_ = connection_->settings();
  Result<void> closed = close_sqlite(checkpoint);
  if (!connection_) {
    attachment_ = Detached{};
    busy_timeout_applied_ = false;
  }
  if (!cursors) return cursors;
  return closed;
}

}  // namespace tessoradb::runtime
