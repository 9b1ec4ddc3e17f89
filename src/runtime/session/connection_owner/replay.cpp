// Replay on a connection: the replay port's recipe execution, whether a
// replay is left active, and the run that gives the connection its own
// settings back afterwards.
#include <string>
#include <utility>
#include <vector>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/session/connection_owner/connection_checkpoints.hpp"
#include "runtime/session/connection_owner/session_replay_port.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

std::string observation_text(const ExecutionObservation& observation) {
  const std::string readonly =
      observation.readonly ? bool_text(*observation.readonly) : std::string("none");
  return format_message(
      "{phase={}, primary={}, extended={}, step_entered={}, readonly={}, in_transaction={}}",
      execution_phase_text(observation.phase), observation.primary, observation.extended,
      bool_text(observation.step_entered), readonly, bool_text(observation.in_transaction));
}

// A null outcome prints as "none". The non-replayable case leaves the switch so that its reason
// can be added to the observation.
std::string outcome_text(const StatementOutcome* outcome) {
  if (!outcome) return "none";
  switch (outcome->variant()) {
    case StatementOutcome::Variant::Observed:
      return "observed" + observation_text(*outcome->observation());
    case StatementOutcome::Variant::PhysicalCommit: return "physical_commit";
    case StatementOutcome::Variant::NonReplayable: break;
  }
  return format_message("non_replayable{} reason={}", observation_text(*outcome->observation()),
                        outcome->reason());
}

// Null means that the recipe carries no outcomes at all. Otherwise there must be one at `index`,
// which is not checked here.
const StatementOutcome* recorded_outcome(const Recipe& recipe, std::size_t index) {
  if (!recipe.outcomes()) return nullptr;
  return &(*recipe.outcomes())[index];
}

// Only an SQLite error whose primary code the replay runner lists as transient qualifies. Any
// other kind of error is treated as lasting.
bool transient(const TessoraDbRuntimeError& error) {
  if (error.kind() != ErrorKind::Sqlite) return false;
  const auto* sqlite = error.detail().get<ErrorDetail::Sqlite>();
  return sqlite != nullptr && replay_runner::transient_sqlite_code(sqlite->primary_code);
}

// Unwraps what `fail` returns, so that its message formatting can also serve where an error is
// stored and not returned.
TessoraDbRuntimeError error_of(std::unexpected<TessoraDbRuntimeError> failure) {
  return std::move(failure.error());
}

}  // namespace

// Failures leave by two roads. A `ReplayExecution` with `failure` set says this recipe could not
// be replayed; an unexpected result says the run itself cannot go on. Checks that need only the
// recipe come first, before the connection is touched.
Result<ReplayExecution> SessionReplayPort::execute_replay(const ReplayItem& item) {
  ahead_ = {};
  const Recipe& recipe = item.recipe;
  auto refused = [](TessoraDbRuntimeError error) {
    ReplayExecution execution;
    execution.failure = std::move(error);
    return execution;
  };
  if (recipe.context()) {
    return refused(error_of(
        fail(ErrorKind::ReplayMismatch, "unreplayable connection context: {}", *recipe.context())));
  }
  if (recipe.outcomes()) {
    const RecipeValues<StatementOutcome> outcomes = *recipe.outcomes();
    for (std::size_t index = 0; index < outcomes.size(); ++index) {
      // All outcomes are scanned before any statement runs. With outcomes observed,
      // non-replayable, observed, the recipe is refused naming statement 1, and statement 0 is
      // never executed.
      if (outcomes[index].variant() != StatementOutcome::Variant::NonReplayable) continue;
      return refused(
          error_of(fail(ErrorKind::ReplayMismatch, "statement {}: expected={}; actual=not executed",
                        index, outcome_text(&outcomes[index]))));
    }
  }

  // The open connection serves only if it carries no context note and its settings already equal
  // the recipe's. Otherwise it is closed and a new one gets the recipe's settings.
  const bool reuse =
      state_.connection_ && !state_.connection_->context_note() && state_.connection_->settings() == recipe.settings();
  if (!reuse) {
    // Failing to get SQLite back is the connection's trouble, not the
    // recipe's: the run stops with the recipe still queued.
    if (auto closed = state_.close_connection_only(); !closed) return std::unexpected(closed.error());
    if (auto opened = state_.open_captured_connection_under({}); !opened) {
      return std::unexpected(opened.error());
    }
    if (auto applied = state_.apply_connection_settings(recipe.settings()); !applied) {
      // A transient error is passed on unchanged, so its SQLite code remains readable. Wrapped as
      // a mismatch it would look permanent.
      if (transient(applied.error())) return refused(std::move(applied.error()));
      return refused(error_of(fail(ErrorKind::ReplayMismatch,
                                   "replay could not apply the recipe's settings: {}",
                                   applied.error().message())));
    }
    // Applying without an error is not enough: the settings are read back and must equal the
    // recipe's before a statement may run under them.
    if (state_.connection_ && state_.connection_->settings() != recipe.settings()) {
      return refused(error_of(fail(ErrorKind::ReplayMismatch,
                                   "replay connection did not reproduce the recipe's settings")));
    }
  }
  // From here the connection counts as carrying the recipe's settings and not its own, which makes
  // `run_replay` reopen it at the end.
  state_.settings_current_ = false;
  keep_log_small();

  // Every parameter list is decoded before the transaction id is armed, so a bad one is refused
  // with nothing executed and no id to drop.
  std::vector<SqliteBindings> bindings;
  bindings.reserve(recipe.statements().size());
  for (const Statement& statement : recipe.statements()) {
    auto decoded = decode_bindings(statement.params);
    if (!decoded) return refused(std::move(decoded.error()));
    bindings.push_back(std::move(*decoded));
  }
  auto transaction = TransactionId::parse(recipe.transaction_id());
  if (!transaction) return std::unexpected(sync::replay_transaction_invalid());
  SqliteCaptureVfs* vfs = state_.storage_.capture_vfs();
  if (!vfs)
    return fail(ErrorKind::ContractViolation, "durable replay requires captured SQLite I/O");
  // Arming makes the replayed transaction commit under the id stored in the recipe. It has to
  // precede the first statement, which may open the transaction.
  if (auto armed = vfs->transaction_capture().arm_transaction_id(std::move(*transaction)); !armed) {
    return std::unexpected(std::move(armed.error()));
  }

  // The replayed commit is flushed with its completion's group, by the
  // port (session_replay_port.hpp).
  RegisteredWalVfs* wal = state_.storage_.wal_vfs();
  if (wal) wal->capture().defer_flushes(true);
  ReplayExecution execution = run_recipe(recipe, bindings);
  // Deferral ends whether or not the recipe succeeded, and its ticket is merged with those of
  // earlier recipes. `run_replay` flushes through the port before it returns.
  if (wal) {
    wal->capture().defer_flushes(false);
    unflushed_ = FlushTicket::later(std::move(unflushed_), wal->capture().take_flush_ticket());
  }
  TransactionCapture& capture = vfs->transaction_capture();
  if (execution.failure && !capture.active()) {
    // A transaction id still armed would be taken by the next transaction
    // of this connection and refuse the next replay's arming: an empty
    // bracket ended uncommitted drops it.
    Result<void> dropped = capture.begin();
    if (dropped) dropped = capture.mark_rollback_only();
    if (dropped) dropped = capture.end(false);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
  }
  return execution;
}

// Checkpoints between recipes once the log has reached `kLogCheckpointBytes`. It is called before
// a transaction id is armed, so the checkpoint is not part of the replayed transaction.
void SessionReplayPort::keep_log_small() {
  RegisteredWalVfs* wal = state_.storage_.wal_vfs();
  if (!wal || !state_.connection_ || checkpoints_refused_) return;
  WalCapture& capture = wal->capture();
  if (capture.database()->publishes_views()) return;
  if (capture.wal_length() < kLogCheckpointBytes) return;
  // Only the log's size rides on it: a failed checkpoint leaves the log
  // whole, and the replay goes on with it growing as it would without.
  SqliteCheckpointRunner runner;
  if (!runner.run(*state_.connection_, *wal, CheckpointOrigin::InLine)) {
    // While this is set, later calls return early and do not repeat a checkpoint that has already
    // failed.
    checkpoints_refused_ = true;
  }
}

// Runs the statements in order. With three of them, 0 and 1 run under the replay guard and are
// judged against the recipe, while 2 runs without it, since the last statement is the one that may
// commit.
ReplayExecution SessionReplayPort::run_recipe(const Recipe& recipe,
                                               const std::vector<SqliteBindings>& bindings) {
  std::optional<SqliteConnection>& connection = state_.connection_;
  OwnedLocalStorage& storage = state_.storage_;
  ReplayExecution execution;
  const RecipeValues<Statement> statements = recipe.statements();
  for (std::size_t index = 0; index < statements.size(); ++index) {
    if (!connection) {
      execution.failure = session::not_attached();
      break;
    }
    const bool final = index + 1 == statements.size();
    connection->set_replay_guard(!final);
    // A recipe without recorded outcomes is executed in legacy mode, and `judge_statement` then
    // asks only for success.
    connection->set_legacy_replay(!recipe.outcomes());
    Result<SqliteRows> ran = execute_captured(*connection, *storage.capture_vfs(),
                                              statements[index].sql, bindings[index]);
    // Both modes cover one statement only. They are off again before a rollback, which must not
    // run under the guard.
    connection->set_replay_guard(false);
    connection->set_legacy_replay(false);
    if (final) {
      if (!ran) execution.failure = std::move(ran.error());
      break;
    }
    if (auto refused = judge_statement(recipe, index, ran)) {
      execution.failure = std::move(*refused);
      break;
    }
  }

  if (!connection) {
    execution.failure = session::not_attached();
    return execution;
  }
  // The rollback ends what the failed recipe began. If it fails too, the error becomes an internal
  // failure that quotes both messages, since the connection's state is then no longer known.
  if (execution.failure) {
    if (auto rolled_back = rollback_active_connection(*connection, storage.capture_vfs());
        !rolled_back) {
      execution.failure =
          error_of(fail(ErrorKind::InternalFailure, "replay rollback failed after {}: {}",
                        execution.failure->message(), rolled_back.error().message()));
    }
    return execution;
  }
  auto inside = connection->in_transaction();
  if (!inside) {
    execution.failure = std::move(inside.error());
    return execution;
  }
  // Every statement ran, yet the transaction or the capture bracket is still open, so the recipe
  // did not commit. It is rolled back and reported through `left_open`, not as a failure.
  if (*inside || storage.capture_active()) {
    if (auto rolled_back = rollback_active_connection(*connection, storage.capture_vfs());
        !rolled_back) {
      execution.failure =
          error_of(fail(ErrorKind::InternalFailure, "incomplete replay rollback failed: {}",
                        rolled_back.error().message()));
      return execution;
    }
    execution.left_open = true;
  }
  return execution;
}

// Decides whether a statement other than the last went as recorded. An empty result lets the
// recipe continue; an error ends it.
std::optional<TessoraDbRuntimeError> SessionReplayPort::judge_statement(
    const Recipe& recipe, std::size_t index, const Result<SqliteRows>& ran) {
  std::optional<SqliteConnection>& connection = state_.connection_;
  // A statement may fail as it failed when recorded, but never commit,
  // leave the transaction or fail in a way that may pass.
  if (!ran && (ran.error().kind() != ErrorKind::Sqlite || transient(ran.error()))) {
    return ran.error();
  }
  const StatementOutcome* outcome = recorded_outcome(recipe, index);
  const ExecutionObservation& observed = connection->observation();
  // With a recorded outcome the whole observation must be equal, so a recorded constraint failure
  // holds if the same failure is observed again. Without one the statement has to succeed.
  bool holds = outcome ? outcome->variant() == StatementOutcome::Variant::Observed &&
                             *outcome->observation() == observed
                       : ran.has_value();
  const bool tripped = connection->guard_rejected();
  // A tripped guard or a noted uncertainty overrules a matching observation.
  holds = holds && !tripped && !connection->uncertainty().description();
  if (holds) {
    // More statements follow, so the transaction must still be open; one that has ended makes the
    // statement a mismatch.
    auto inside = connection->in_transaction();
    if (!inside) return std::move(inside.error());
    holds = *inside;
  }
  if (holds) return std::nullopt;
  return error_of(fail(ErrorKind::ReplayMismatch,
                       "statement {}: expected={}; actual={}; commit_guard={}", index,
                       outcome_text(outcome), observation_text(observed), bool_text(tripped)));
}

// Asks the branch and not the connection, so it works without SQLite. A branch with no rebase
// state, or one in another phase, answers false.
Result<bool> SqliteSessionState::replay_active() {
  return branch().read([](const LocalBranch& branch) -> Result<bool> {
    auto state = branch.rebase_state();
    if (!state) return std::unexpected(std::move(state.error()));
    return state->has_value() && (*state)->phase == RebasePhase::Replaying;
  });
}

Result<void> SqliteSessionState::resume_active_replay() {
  auto active = replay_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return {};
  auto replayed = run_replay({}, false);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  return {};
}

// Runs the queued replay, then gives the connection its own settings back. `closed_after` skips
// both the snapshot and the reopening, as the connection is not going to be kept.
Result<RebaseResult> SqliteSessionState::run_replay(
    std::span<const TransactionId> already_published, bool connection_reset, bool closed_after) {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  std::optional<std::vector<std::string>> snapshot;
  // Taken before the run, because a replayed recipe may change the settings. It is skipped when
  // the connection does not currently carry its own.
  if (settings_current_ && connection_ && !closed_after) snapshot = connection_->settings();
  SessionReplayPort port(*this);
  Result<RebaseResult> result = replay_runner::run(port, already_published, connection_reset);
  // Also after a failure: the commits the run made are reported to no one
  // before they are durable. The replay's own failure is the one reported.
  if (Result<void> flushed = port.flush(); !flushed && result) {
    result = std::unexpected(std::move(flushed.error()));
  }
  if (snapshot) {
    // The flag can still be set although the settings moved during the run. Comparing with the
    // snapshot catches that and forces the reopening below.
    if (settings_current_ && connection_ && connection_->settings() != *snapshot) {
      settings_current_ = false;
    }
    settings_ = std::move(*snapshot);
  }
  if (!settings_current_ && connection_ && !closed_after) {
    bool restore = true;
    if (!result) {
      // A replay left active resumes on this connection with the settings
      // it has now.
      auto active = replay_active();
      // If the rebase state cannot be read, the replay is treated as possibly active and the
      // connection is left as it is.
      restore = active && !*active;
    }
    // Reopening happens only after a successful close. Neither outcome changes `result`, which
    // stays that of the replay.
    if (restore && close_connection_only()) (void)open_captured_connection();
  }
  return result;
}

}  // namespace tessoradb::runtime
