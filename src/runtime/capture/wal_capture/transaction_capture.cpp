// The transaction-capture operations captured execution drives, and how a
// bracket ends.
#include <utility>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"

namespace tessoradb::runtime {

// Records the statements of a transaction bracket and ends brackets of both kinds, keeping or
// undoing their log changes. The ending depends on what SQLite reports, whether the bracket may
// still commit and whether it was signalled, meaning its commit is durable in the branch. A
// signalled transaction is finished without undo; an unsignalled one that cannot stand is undone
// first.
Result<void> WalCapture::record(Statement statement) {
  if (auto open = require_bracket(); !open) return open;
  return record_in_bracket(std::move(statement));
}

Result<void> WalCapture::record_in_bracket(Statement statement) {
  if (auto kind = require_transaction_kind(); !kind) return kind;
  bracket_.make_room_for_statement();
  bracket_.statements.push_back(std::move(statement));
  return {};
}

Result<void> WalCapture::unrecord_last(const Statement& statement) {
  if (auto guard = require_transaction(); !guard) return guard;
  return bracket_.unrecord_last(statement);
}

Result<void> WalCapture::end(bool committed) {
  if (auto open = require_bracket(); !open) return open;
  if (kind_ == WalBracketKind::Checkpoint) return end_checkpoint(committed);
  const bool refused = bracket_.rollback_only || bracket_.rollback_observed();
  if (committed && refused) {
    if (bracket_.signalled) {
      // The commit is durable in the branch and SQLite may already have
      // published it: undoing the log now would hide it from every
      // connection, so keep it and make the session start over.
      mark_diverged();
      // The mark comes before finishing, since finishing gives up mutation ownership and another
      // connection's bracket may be waiting for it.
      if (auto finished = finish_bracket(); !finished) return finished;
      return std::unexpected(capture::durable_commit_unpublished());
    }
    if (auto undone = undo_and_finish(); !undone) return undone;
    return std::unexpected(capture::rollback_only_commit());
  }
  if (committed) {
    // A bracket that never touched the log has nothing to sync and passes; with wal_written_ set
    // and no signal, the branch holds no commit for these log bytes, so they are undone.
    if (wal_written_ && !bracket_.signalled) {
      if (auto undone = undo_and_finish(); !undone) return undone;
      return fail(ErrorKind::ContractViolation, "engine reported commit without a valid WAL sync");
    }
    return finish_bracket();
  }
  if (bracket_.signalled) {
    mark_diverged();
    if (auto finished = finish_bracket(); !finished) return finished;
    return fail(ErrorKind::ContractViolation, "engine reported rollback after durable WAL commit");
  }
  return undo_and_finish();
}

Result<void> WalCapture::end_checkpoint(bool committed) {
  const bool refused = bracket_.rollback_only || bracket_.rollback_observed();
  if (committed && !refused) {
    // The reset comes first because it may replace the main file whose view is then pushed.
    if (auto reset = reset_main_file_if_wal_empty(); !reset) return reset;
    if (auto pushed = push_wal_view(); !pushed) return pushed;
    return finish_bracket();
  }
  if (committed) {
    if (auto undone = undo_and_finish(); !undone) return undone;
    return fail(ErrorKind::ContractViolation, "rollback-only checkpoint cannot commit");
  }
  // The undo may bring log bytes back, so it runs before the reset looks for an empty log; its
  // failure is held while the reset still runs.
  Result<void> undone = undo_and_finish();
  Result<void> reset = reset_main_file_if_wal_empty();
  Result<void> pushed = reset ? push_wal_view() : Result<void>();
  if (!undone) return undone;
  if (!reset) return reset;
  return pushed;
}

}  // namespace tessoradb::runtime
