// Checkpoints of a WAL connection: one checkpoint under a checkpoint
// bracket, the policy's accounting around it, the host's manual checkpoint,
// and the two statement hooks that force or queue one.
#include <utility>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sql/sql_text.hpp"

namespace tessoradb::runtime {
namespace {

// Compared with the primary code, so extended codes match too: SQLITE_BUSY_SNAPSHOT is 517, whose
// low byte is 5.
constexpr std::int32_t kSqliteBusy = 5;

TessoraDbRuntimeError open_transaction() {
  return {ErrorKind::ContractViolation, "checkpoint requires no open transaction"};
}

bool busy(const TessoraDbRuntimeError& error) {
  const auto* sqlite = error.detail().get<ErrorDetail::Sqlite>();
  return sqlite != nullptr && sqlite->primary_code == kSqliteBusy;
}

}  // namespace

// One truncating checkpoint inside its own capture bracket. The refusals come before the bracket
// opens; once it is open, every path runs through capture.end.
Result<CheckpointRun> SqliteCheckpointRunner::run(SqliteSessionState& state,
                                                  RegisteredWalVfs& vfs) {
  auto connection = state.require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto in_transaction = (*connection)->in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  WalCapture& capture = vfs.capture();
  // The capture is asked as well as SQLite, because its bracket is state that SQLite knows nothing
  // about.
  if (*in_transaction || capture.active()) return std::unexpected(open_transaction());
  if (capture.exact_revision()) {
    return fail(ErrorKind::ReadOnlyRevision,
                "exact-revision session cannot write the main database");
  }
  const std::uint64_t pages_before = capture.status().verified_pages;
  if (auto begun = capture.begin_kind(WalBracketKind::Checkpoint); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  vfs.clear_error();
  Result<CheckpointCounts> counts = (*connection)->checkpoint_truncate();
  std::optional<TessoraDbRuntimeError> recorded = vfs.take_error();
  // The bracket is ended even after a failure, and as a success only when SQLite returned counts
  // and the VFS recorded nothing. Returning earlier would leave it open, and the next run would be
  // refused as having an open transaction.
  Result<void> ended = capture.end(counts.has_value() && !recorded);
  if (recorded) return std::unexpected(std::move(*recorded));
  if (!counts) return std::unexpected(std::move(counts.error()));
  if (!ended) return std::unexpected(std::move(ended.error()));
  const std::uint64_t pages_after = capture.status().verified_pages;
  // Both counters are unsigned, so without this check a fall from 12 to 10 would be reported as an
  // enormous number of pages. Normally, 40 before and 52 after gives 12.
  if (pages_after < pages_before) {
    return fail(ErrorKind::InternalFailure, "checkpoint verified-page counter regressed");
  }
  return CheckpointRun{*counts, pages_after - pages_before};
}

Result<std::uint64_t> SqliteSessionState::wal_bytes() {
  // No WAL VFS is bound before the attach, so a pending connection counts as having an empty WAL
  // instead of failing below.
  if (attachment() == AttachmentTag::Pending) return std::uint64_t{0};
  RegisteredWalVfs* wal = storage_.wal_vfs();
  if (!wal) return fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
  return wal->capture().status().wal_length;
}

Result<bool> SqliteSessionState::checkpoint_quiescent() {
  auto connection = require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto in_transaction = (*connection)->in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  if (*in_transaction) return false;
  return !storage_.capture_active();
}

Result<CheckpointRun> SqliteSessionState::run_checkpoint_once() {
  if (!connection_) return fail(ErrorKind::ContractViolation, "SQLite is not attached");
  RegisteredWalVfs* wal = storage_.wal_vfs();
  if (!wal) return fail(ErrorKind::ContractViolation, "checkpoint is available only in WAL mode");
  return checkpoint_runner_->run(*this, *wal);
}

// Expects the caller to have begun the checkpoint with the policy, as manual, forced or soft. A
// failed run is passed to the policy here, so callers must not count it again; a good run is
// reported with the WAL size measured on both sides of it.
Result<CheckpointCounts> SqliteSessionState::run_policy_checkpoint() {
  auto before = wal_bytes();
  if (!before) return std::unexpected(std::move(before.error()));
  auto run = run_checkpoint_once();
  if (!run) {
    if (checkpoint_) checkpoint_->fail();
    return std::unexpected(std::move(run.error()));
  }
  auto after = wal_bytes();
  if (!after) return std::unexpected(std::move(after.error()));
  if (!checkpoint_) return fail(ErrorKind::InternalFailure, "policy checkpoint has no runtime");
  if (auto completed = checkpoint_->complete(*before, *after, run->verified_pages); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return run->counts;
}

Result<CheckpointCounts> SqliteSessionState::checkpoint_manual() {
  if (auto healthy = require_prefetch_healthy(); !healthy) {
    return std::unexpected(std::move(healthy.error()));
  }
  if (exact_revision_) {
    return fail(ErrorKind::ReadOnlyRevision,
                "exact-revision session cannot mutate local publication state");
  }
  if (!storage_.wal_vfs()) {
    return fail(ErrorKind::ContractViolation, "checkpoint is available only in WAL mode");
  }
  auto quiescent = checkpoint_quiescent();
  if (!quiescent) return std::unexpected(std::move(quiescent.error()));
  if (!*quiescent) return std::unexpected(open_transaction());
  if (!checkpoint_) {
    auto run = run_checkpoint_once();
    if (!run) return std::unexpected(std::move(run.error()));
    return run->counts;
  }
  if (auto begun = checkpoint_->begin_manual(); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return run_policy_checkpoint();
}

Result<void> SqliteSessionState::checkpoint_before_statement(std::string_view sql,
                                                             const SqliteBindings& bindings) {
  if (!checkpoint_) return {};
  auto bytes = wal_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto quiescent = checkpoint_quiescent();
  if (!quiescent) return std::unexpected(std::move(quiescent.error()));
  // With a threshold of 1,000 bytes, a WAL of 999 returns here and one of 1,000 goes on. Inside a
  // transaction there is no point in going on, because the runner would refuse the checkpoint.
  if (!*quiescent || *bytes < checkpoint_->options().forced_threshold) return {};

  auto connection = require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // SQLite calls a plain BEGIN read-only, which is why the test after this one has to name Begin
  // separately.
  SqliteCaptureVfs* vfs = storage_.capture_vfs();
  auto read_only = vfs ? statement_readonly_captured(**connection, *vfs, sql, bindings)
                       : (*connection)->statement_readonly(sql);
  if (!read_only) return std::unexpected(std::move(read_only.error()));
  // Reads never wait for a forced checkpoint; a transaction's start does.
  if (*read_only && transaction_command(sql) != TransactionCommand::Begin) return {};

  auto forced = checkpoint_->begin_forced_checkpoint(*bytes, true);
  if (!forced) return std::unexpected(std::move(forced.error()));
  if (!*forced) return {};
  auto checkpointed = run_policy_checkpoint();
  // Busy means another connection holds a lock the checkpoint needs. The statement still runs, and
  // a later one can try again while the WAL stays at or above the threshold.
  if (checkpointed || busy(checkpointed.error())) return {};
  // Kept with the connection, never in its recipes' context: a transient
  // failure here must not make later transactions unreplayable.
  if (connection_ && !deferred_checkpoint_failure_) {
    deferred_checkpoint_failure_ =
        format_message("checkpoint failed after preparing {}: {}", quoted_sql_text(sql),
                       checkpointed.error().message());
  }
  return std::unexpected(std::move(checkpointed.error()));
}

Result<void> SqliteSessionState::observe_checkpoint_safe_point(bool grown) {
  if (!checkpoint_) return {};
  auto bytes = wal_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto quiescent = checkpoint_quiescent();
  if (!quiescent) return std::unexpected(std::move(quiescent.error()));
  // Told to the policy even inside a transaction or while a job is queued; only the queuing below
  // depends on those.
  checkpoint_->observe(*bytes, grown);
  if (checkpoint_->scheduled() || !(*quiescent && checkpoint_->due())) return {};

  // Marked as scheduled before submitting, so that no second job is queued while this one waits.
  // The generation travels with the job, which hands it back to the policy in begin_soft.
  const std::uint64_t generation = checkpoint_->schedule();
  auto queued = owner_.submit_maintenance(
      [generation](SqliteSessionState& state) { state.run_soft_checkpoint(generation); });
  if (queued) return checkpoint_->soft_submitted(generation);
  // Without this, the policy would still hold a schedule for a job that was never queued, and the
  // test above would keep later soft checkpoints from being submitted.
  checkpoint_->unschedule(generation);
  // An owner that is stopping takes no more maintenance; nothing is lost.
  if (queued.error() == owner::closed()) return {};
  return queued;
}

void SqliteSessionState::run_soft_checkpoint(std::uint64_t generation) {
  if (!checkpoint_) return;
  // Other work may have run since the job was queued, so size and quiescence are measured afresh
  // and handed to the policy, which decides.
  auto bytes = wal_bytes();
  if (!bytes) return;
  auto quiescent = checkpoint_quiescent();
  if (!quiescent) return;
  auto begun = checkpoint_->begin_soft(generation, *bytes, *quiescent);
  // A failed checkpoint was counted by the policy; nobody waits for it.
  if (begun && *begun) (void)run_policy_checkpoint();
}

Result<std::optional<CheckpointStatus>> SqliteSessionState::checkpoint_status() {
  // An empty optional means there is no policy, which is not an error. Before the attach, the
  // status is built from a WAL size of 0.
  if (!checkpoint_) return std::optional<CheckpointStatus>();
  auto bytes = wal_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<CheckpointStatus>(checkpoint_->status(*bytes));
}

}  // namespace tessoradb::runtime
