// Checkpoints of a WAL connection: one checkpoint under a checkpoint
// bracket, the policy's accounting around it, the host's manual checkpoint,
// and the two statement hooks that force or queue one.
#include "runtime/capture/capture_errors.hpp"
#include "runtime/session/connection_owner/connection_checkpoints.hpp"

#include <cassert>
#include <utility>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sql/sql_errors.hpp"
#include "runtime/sql/sql_text.hpp"

namespace tessoradb::runtime {
namespace {

// Each checkpoint here goes through the same funnel: an entry point asks whether the connection is
// quiescent, the policy in runtime_ grants or declines, run_accounted measures the log around
// run_once, and the runner does the work inside a capture bracket. The host's call and the hook
// before a statement run it in line, while the hook after a statement only queues run_soft, which
// repeats the tests when its turn comes. Without a runtime only the host's call still reaches the
// runner, by way of run_once alone.
constexpr std::int32_t kSqliteBusy = 5;

TessoraDbRuntimeError open_transaction() { return sql::checkpoint_in_transaction(); }

// An error without SQLite detail is never busy, so before_statement reports it instead of letting
// the statement run.
bool busy(const TessoraDbRuntimeError& error) {
  const auto* sqlite = error.detail().get<ErrorDetail::Sqlite>();
  return sqlite != nullptr && sqlite->primary_code == kSqliteBusy;
}

}  // namespace

Result<CheckpointRun> SqliteCheckpointRunner::run(SqliteConnection& connection,
                                                  RegisteredWalVfs& vfs, CheckpointOrigin origin) {
  auto in_transaction = connection.in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  WalCapture& capture = vfs.capture();
  // Both are tested because either can be open without the other: a transaction that has not
  // written yet may have no bracket, and a bracket can outlive its transaction.
  if (*in_transaction || capture.active()) return std::unexpected(open_transaction());
  if (capture.exact_revision()) {
    return std::unexpected(capture::exact_revision_write());
  }
  // The counter runs on across checkpoints, so it is read before the bracket opens and only the
  // difference belongs to this one: 120 before and 150 after gives 30 pages.
  const std::uint64_t pages_before = capture.status().verified_pages;
  if (auto begun = capture.begin_kind(WalBracketKind::Checkpoint); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  // Drops whatever an earlier call left recorded; otherwise take_error below would blame this
  // checkpoint for it.
  vfs.clear_error();
  // The lambda limits the background mode to the SQLite call: its guard is gone again before the
  // recorded error is taken and the bracket ends.
  Result<CheckpointCounts> counts = [&] {
    if (origin == CheckpointOrigin::InLine) return connection.checkpoint_truncate();
    const RegisteredWalVfs::BackgroundCheckpoint background(vfs);
    return connection.checkpoint_truncate(SqliteConnection::LockWaits::Never);
  }();
  std::optional<TessoraDbRuntimeError> recorded = vfs.take_error();
  // Reached on success and failure alike once the bracket has begun. A return before this line
  // would leave the bracket active, and the test at the top would then refuse later checkpoints.
  Result<void> ended = capture.end(counts.has_value() && !recorded);
  // The VFS's error comes first because it knows what failed, where SQLite may have seen only an
  // I/O error.
  if (recorded) return std::unexpected(std::move(*recorded));
  if (!counts) return std::unexpected(std::move(counts.error()));
  if (!ended) return std::unexpected(std::move(ended.error()));
  const std::uint64_t pages_after = capture.status().verified_pages;
  // The counts are unsigned: without this test, 10 before and 8 after would wrap to a huge number
  // of verified pages instead of failing.
  if (pages_after < pages_before) {
    return fail(ErrorKind::InternalFailure, "checkpoint verified-page counter regressed");
  }
  return CheckpointRun{*counts, pages_after - pages_before};
}

// Whether there is a runtime is settled here for the object's lifetime. The state is only bound,
// not called.
ConnectionCheckpoints::ConnectionCheckpoints(SqliteSessionState& state,
                                             std::optional<CheckpointOptions> options)
    : state_(state),
      runtime_(options ? std::optional<CheckpointRuntime>(CheckpointRuntime(*options))
                       : std::nullopt),
      runner_(std::make_unique<SqliteCheckpointRunner>()) {}

void ConnectionCheckpoints::assert_invariants() const {
  assert(runner_ != nullptr);
}

// Replaces and destroys the previous runner. The argument must not be null: run_once dereferences
// it untested, and the assertion vanishes under NDEBUG.
void ConnectionCheckpoints::set_runner(std::unique_ptr<CheckpointRunner> runner) {
  runner_ = std::move(runner);
  assert_invariants();
}

Result<void> ConnectionCheckpoints::invalidate() {
  if (!runtime_) return {};
  return runtime_->invalidate();
}

Result<std::uint64_t> ConnectionCheckpoints::wal_bytes() {
  auto wal = wal_source();
  if (!wal) return std::unexpected(std::move(wal.error()));
  return wal_length(*wal);
}

// A successful result may still hold a null pointer, so callers pass it to wal_length, which reads
// null as 0, and do not dereference it.
Result<const RegisteredWalVfs*> ConnectionCheckpoints::wal_source() {
  // Tested before the lookup, since a Pending connection has no capture VFS yet and would
  // otherwise be reported as an internal failure.
  if (state_.attachment() == AttachmentTag::Pending) return nullptr;
  const RegisteredWalVfs* wal = state_.storage().wal_vfs();
  if (!wal) return fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
  return wal;
}

std::uint64_t ConnectionCheckpoints::wal_length(const RegisteredWalVfs* wal) {
  return wal != nullptr ? wal->capture().wal_length() : 0;
}

Result<bool> ConnectionCheckpoints::quiescent() {
  auto connection = state_.require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto in_transaction = (*connection)->in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  if (*in_transaction) return false;
  return !state_.storage().capture_active();
}

// Looks up the connection and VFS anew for each run, as a close may have dropped them since the
// last one. It leaves the policy untouched.
Result<CheckpointRun> ConnectionCheckpoints::run_once(CheckpointOrigin origin) {
  auto connection = state_.require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  RegisteredWalVfs* wal = state_.storage().wal_vfs();
  if (!wal) return std::unexpected(session::checkpoint_needs_wal());
  return runner_->run(**connection, *wal, origin);
}

// With a runtime, the caller must already have begun a checkpoint there; this reports how that one
// ended.
Result<CheckpointCounts> ConnectionCheckpoints::run_accounted(CheckpointOrigin origin) {
  // Read ahead of the run because truncation shrinks the log: the policy may be told 8 MiB before
  // and 0 after.
  auto before = wal_bytes();
  if (!before) return std::unexpected(std::move(before.error()));
  auto run = run_once(origin);
  if (!run) {
    // Busy counts as a failure here too, even where before_statement then lets the statement go
    // on.
    if (runtime_) runtime_->fail();
    return std::unexpected(std::move(run.error()));
  }
  auto after = wal_bytes();
  if (!after) return std::unexpected(std::move(after.error()));
  if (!runtime_) return fail(ErrorKind::InternalFailure, "policy checkpoint has no runtime");
  if (auto completed = runtime_->complete(*before, *after, run->verified_pages); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return run->counts;
}

Result<CheckpointCounts> ConnectionCheckpoints::manual() {
  if (auto healthy = state_.require_prefetch_healthy(); !healthy) {
    return std::unexpected(std::move(healthy.error()));
  }
  if (state_.exact_revision()) {
    return std::unexpected(session::exact_revision_publication());
  }
  if (!state_.storage().wal_vfs()) {
    return std::unexpected(session::checkpoint_needs_wal());
  }
  auto idle = quiescent();
  if (!idle) return std::unexpected(std::move(idle.error()));
  if (!*idle) return std::unexpected(open_transaction());
  if (!runtime_) {
    auto run = run_once(CheckpointOrigin::InLine);
    if (!run) return std::unexpected(std::move(run.error()));
    return run->counts;
  }
  // Begun only after every refusal above, so a refused call leaves no started checkpoint in the
  // policy.
  if (auto begun = runtime_->begin_manual(); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return run_accounted(CheckpointOrigin::InLine);
}

// An empty success means the statement may run, whether or not a checkpoint happened. The tests go
// from cheap to costly, so the SQL is examined only once the log is large enough.
Result<void> ConnectionCheckpoints::before_statement(std::string_view sql,
                                                     const SqliteBindings& bindings) {
  if (!runtime_) return {};
  // The log's size is read under its lock, and only a quiescent connection
  // needs it: a statement of an open transaction never waits here.
  auto wal = wal_source();
  if (!wal) return std::unexpected(std::move(wal.error()));
  // A transaction's bracket already open answers the quiescence question
  // without asking SQLite: every statement inside a transaction after its
  // first write ends here.
  if (state_.storage().capture_active()) return {};
  auto idle = quiescent();
  if (!idle) return std::unexpected(std::move(idle.error()));
  if (!*idle) return {};
  const std::uint64_t bytes = wal_length(*wal);
  // Reaching the threshold is enough: with 1000, a log of 999 bytes passes by and one of 1000 goes
  // on.
  if (bytes < runtime_->options().forced_threshold) return {};

  auto connection = state_.require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  SqliteCaptureVfs* vfs = state_.storage().capture_vfs();
  auto read_only = vfs ? statement_readonly_captured(**connection, *vfs, sql, bindings)
                       : (*connection)->statement_readonly(sql);
  if (!read_only) return std::unexpected(std::move(read_only.error()));
  // Reads never wait for a forced checkpoint; a transaction's start does.
  if (*read_only && transaction_command(sql) != TransactionCommand::Begin) return {};

  auto forced = runtime_->begin_forced_checkpoint(bytes, true);
  if (!forced) return std::unexpected(std::move(forced.error()));
  // The policy may decline, and the statement then runs without a checkpoint.
  if (!*forced) return {};
  auto checkpointed = run_accounted(CheckpointOrigin::InLine);
  if (checkpointed || busy(checkpointed.error())) return {};
  // Kept with the connection, never in its recipes' context: a transient
  // failure here must not make later transactions unreplayable.
  if (state_.connection() && !deferred_failure_) {
    // The message is copied into the text before the error is moved out below.
    deferred_failure_ = format_message("checkpoint failed after preparing {}: {}",
                                       quoted_sql_text(sql), checkpointed.error().message());
  }
  return std::unexpected(std::move(checkpointed.error()));
}

Result<void> ConnectionCheckpoints::after_statement(bool grown) {
  if (!runtime_) return {};
  auto wal = wal_source();
  if (!wal) return std::unexpected(std::move(wal.error()));
  // A log that did not grow changes the policy's view only by ending a
  // checkpoint that was due: with none due there is nothing to observe or
  // queue, and the connection is not asked whether it is quiescent (every
  // statement of an open transaction ends here).
  if (!grown && !runtime_->due()) return {};
  auto idle = quiescent();
  if (!idle) return std::unexpected(std::move(idle.error()));
  // Comes before the tests of due, which must see this statement's size, and also runs inside a
  // transaction so that growth there is not missed.
  runtime_->observe(wal_length(*wal), grown);
  // At most one soft checkpoint is queued at a time. One that falls due inside a transaction
  // waits; the statement that ends the transaction can queue it even without growing the log.
  if (runtime_->scheduled() || !(*idle && runtime_->due())) return {};

  // Drawn before submitting, because the job carries this number and begin_soft checks it when the
  // job runs.
  const std::uint64_t generation = runtime_->schedule();
  auto queued = state_.owner().submit_maintenance(
      [generation](SqliteSessionState& state) { state.checkpoints().run_soft(generation); });
  if (queued) return runtime_->soft_submitted(generation);
  // Withdraws the schedule, so that the policy does not go on counting a checkpoint that was never
  // queued.
  runtime_->unschedule(generation);
  // An owner that is stopping takes no more maintenance; nothing is lost.
  if (queued.error() == owner::closed()) return {};
  return queued;
}

// Other statements may have run since this was queued, so size and quiescence are measured again.
void ConnectionCheckpoints::run_soft(std::uint64_t generation) {
  if (!runtime_) return;
  auto bytes = wal_bytes();
  if (!bytes) return;
  auto idle = quiescent();
  if (!idle) return;
  // A connection that is not idle is passed on rather than skipped, leaving the decision to the
  // policy.
  auto begun = runtime_->begin_soft(generation, *bytes, *idle);
  // A failed checkpoint was counted by the policy; nobody waits for it.
  if (begun && *begun) (void)run_accounted(CheckpointOrigin::Background);
}

// An empty optional is a success that says there is no policy; a Pending connection with a runtime
// gets a status for a log of 0 bytes.
Result<std::optional<CheckpointStatus>> ConnectionCheckpoints::status() {
  if (!runtime_) return std::optional<CheckpointStatus>();
  auto bytes = wal_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<CheckpointStatus>(runtime_->status(*bytes));
}

}  // namespace tessoradb::runtime
