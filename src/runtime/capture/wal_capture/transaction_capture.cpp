// The transaction-capture operations captured execution drives, and how a
// bracket ends.
#include <utility>

#include "runtime/capture/wal_capture/wal_capture.hpp"

namespace tessoradb::runtime {

Result<void> WalCapture::arm_transaction_id(TransactionId transaction_id) {
  if (auto open = require_open(); !open) return open;
  return bracket_.arm(std::move(transaction_id));
}

Result<void> WalCapture::record(Statement statement) {
  if (auto guard = require_transaction(); !guard) return guard;
  bracket_.statements.push_back(std::move(statement));
  return {};
}

Result<void> WalCapture::record_checked_under(Statement statement,
                                              std::optional<std::string> context,
                                              std::vector<std::string> settings) {
  if (auto open = require_bracket(); !open) return open;
  if (auto recorded = bracket_.record_outcome(std::move(context), std::move(settings)); !recorded) {
    return recorded;
  }
  // The outcome stays recorded when a checkpoint bracket refuses the
  // statement itself.
  return record(std::move(statement));
}

Result<void> WalCapture::complete_statement(StatementOutcome outcome) {
  if (auto open = require_bracket(); !open) return open;
  return bracket_.outcomes.complete(std::move(outcome));
}

void WalCapture::set_rollback_observer(std::shared_ptr<std::atomic<bool>> flag) {
  bracket_.outcomes.set_rollback_observer(std::move(flag));
}

Result<void> WalCapture::unrecord_last(const Statement& statement) {
  if (auto guard = require_transaction(); !guard) return guard;
  return bracket_.unrecord_last(statement);
}

Result<void> WalCapture::mark_rollback_only() {
  if (auto open = require_open(); !open) return open;
  if (bracket_.active) bracket_.rollback_only = true;
  return {};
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
      if (auto finished = finish_bracket(); !finished) return finished;
      return fail(ErrorKind::StorageUnavailable,
                  "durable WAL commit may be unpublished; reopen every connection");
    }
    if (auto undone = undo_and_finish(); !undone) return undone;
    return fail(ErrorKind::ContractViolation, "rollback-only transaction cannot commit");
  }
  if (committed) {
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
    if (auto reset = reset_main_file_if_wal_empty(); !reset) return reset;
    if (auto pushed = push_wal_view(); !pushed) return pushed;
    return finish_bracket();
  }
  if (committed) {
    if (auto undone = undo_and_finish(); !undone) return undone;
    return fail(ErrorKind::ContractViolation, "rollback-only checkpoint cannot commit");
  }
  Result<void> undone = undo_and_finish();
  Result<void> reset = reset_main_file_if_wal_empty();
  Result<void> pushed = reset ? push_wal_view() : Result<void>();
  if (!undone) return undone;
  if (!reset) return reset;
  return pushed;
}

}  // namespace tessoradb::runtime
