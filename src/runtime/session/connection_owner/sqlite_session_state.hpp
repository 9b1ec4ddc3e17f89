// `SqliteSessionState`: everything one connection owner keeps: its SQLite
// connection, the capture and capture VFS the connection writes through,
// the attachment bookkeeping and the connection's checkpoints
// (`ConnectionCheckpoints`). Only the owner thread touches it; every
// operation runs inside a job on that thread. The replay runner reaches it
// through `SessionReplayPort`.
//
// Attachment, a lifecycle written as states (tags fixed):
//   Pending (0)    built, holding the attach options; nothing of SQLite yet.
//   Attached (1)   SQLite open through the registered capture VFS.
//   Suspended (2)  SQLite closed after a replay could not finish, VFS and
//                  capture kept; holds the session's materialization lock,
//                  under which the next call reopens SQLite.
//   Detached (3)   SQLite closed by a connection-only close; a reopen job
//                  opens it again through the same VFS.
//   Failed (4)     an attach failed (also provisionally while one runs);
//                  final: the connection must be closed and opened anew.
//
// The transitions, by the job that makes them:
//
//   ensure_attached     Pending ──first attach──▶ Attached
//                               ──replay left unfinished──▶ Suspended
//                               ──failure──▶ Failed
//                       Suspended ──reattach──▶ Attached | Suspended | Failed
//   any reopen          (Failed while SQLite opens) ──▶ Attached
//   close_connection_only, detach_for_rebase
//                       Attached ──▶ Detached (a failed close changes nothing)
//   reopen_detached, rebind_and_reopen
//                       Detached ──▶ Attached | Detached | Failed
//   suspend_for_incomplete_replay
//                       Attached ──▶ Suspended (Failed when SQLite stayed open)
//   suspend_after_failed_rebase
//                       Detached | Failed, without SQLite ──▶ Suspended
//   a replay's recipe   Attached ──close and reopen under its settings──▶ Attached
//
// The first attach and a reattach hold the session's materialization lock
// throughout, so two connections of a session never bootstrap, register or
// resume a replay at once. What holds in every state is stated on the
// fields and checked by `assert_invariants` in debug builds when a job ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/session/checkpoint_policy.hpp"
#include "runtime/session/connection_owner/analytical_cursors.hpp"
#include "runtime/session/connection_options.hpp"
#include "runtime/session/connection_owner/connection_checkpoints.hpp"
#include "runtime/session/connection_owner/connection_forms.hpp"
#include "runtime/session/connection_owner/owned_local_storage.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sync/rebase/rebase_result.hpp"

namespace tessoradb::runtime {

enum class AttachmentTag : std::uint8_t {
  Pending = 0,
  Attached = 1,
  Suspended = 2,
  Detached = 3,
  Failed = 4,
};

// runtime/domain/change_summaries.hpp
enum class ChangeSummary : std::uint8_t;

// What one statement run as a mutation did, as a host is told it.
struct MutationOutcome {
  SqliteRows rows;
  // The rows the statement changed: SQLite's `changes()` after it, or 0
  // when the connection's total change count did not move across it.
  std::int64_t changes = 0;
  // SQLite's `total_changes()` after the statement.
  std::int64_t total_changes = 0;
  // A local commit of this connection's own capture came of it.
  bool local_commit = false;
  // The row id the statement inserted, only when it changed rows.
  bool has_last_insert = false;
  std::int64_t last_insert_rowid = 0;
};

class SqliteSessionState;

class SqliteSessionState final {
 public:
  // Built on the owner thread, in the `Shared` form, `Pending` with the
  // options; `owner` is this thread's own client.
  SqliteSessionState(SharedConnectionOptions options, OwnerClient<SqliteSessionState> owner);
  // The close sequence, its result dropped: SQLite before its VFS, so that
  // a VFS is never freed under a SQLite connection that still uses it.
  ~SqliteSessionState();
  SqliteSessionState(SqliteSessionState&&) = delete;
  SqliteSessionState& operator=(SqliteSessionState&&) = delete;

  // --- Attaching (connection_owner/attach.cpp)

  // Attaches when needed. Attached: nothing. Pending: the first attach
  // (bootstrap of a WAL branch without pages, capture and VFS, SQLite open
  // with the profile settings, busy timeout, initializer, replay check);
  // Suspended: the reattach. Refused when Detached or Failed, and when the
  // materialization lock was poisoned. A failed first attach leaves Failed
  // (after closing what it opened), or Suspended when SQLite was open and a
  // replay is left unfinished; a cleanup failure is appended to the error.
  // A first attach starts the prefetch runtime in the foreground and leaves
  // it there: background waves begin when the connection's first foreground
  // call ends, not between the attach and the statement it was made for.
  Result<void> ensure_attached();
  // When a replay is left unfinished (or the question fails): closes SQLite
  // connection-only and leaves Suspended holding `lock` (Failed when SQLite
  // stayed open). Nothing for an exact-revision connection or one that is
  // not attached.
  Result<void> suspend_for_incomplete_replay(std::shared_ptr<PoisonableMutex> lock);

  // --- Replay (connection_owner/replay.cpp)

  // Whether the branch holds a rebase in phase replaying.
  Result<bool> replay_active();
  // Finishes a replay the branch holds active: `run_replay` with nothing
  // already published, its result dropped. Nothing without an active one.
  Result<void> resume_active_replay();
  // Runs the branch's replay queue on this connection (see
  // replay_runner.hpp for what stops it), then gives the connection back
  // its own settings: when the run succeeded, or failed with no replay left
  // active, a connection that carries a recipe's settings is closed and
  // reopened under the session's; one left for a resumption keeps them.
  // Restoring reports nothing; the run's result is returned. A connection
  // `closed_after` the run is not restored: reopening SQLite only to close
  // it again was a fixed part of every resolution.
  Result<RebaseResult> run_replay(std::span<const TransactionId> already_published,
                                  bool connection_reset, bool closed_after = false);

  // --- Statements (connection_owner/statements.cpp)

  // Refuses after an ambiguous prefetch installation, attaches if needed,
  // lets a forced checkpoint run first (whose failure is then the result),
  // runs the statement (captured in a capture form) and offers the safe
  // point to the soft checkpoint. The statement's failure wins over the
  // safe point's. With `encoded`, the rows are encoded into it as SQLite
  // steps, and the result holds only the column names.
  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings,
                             RowsEncoder* encoded = nullptr);
  // The statement as a mutation (statements.cpp): SQLite's total change
  // count read before it, the statement run as `execute` runs it, then its
  // last insert and change counts read after it, nothing else running on
  // the connection between them. Each summary is recorded in a
  // transaction's recipe as the query that reads it
  // (captured_execution.hpp `ChangeSummary`), answered from SQLite's counts
  // where nothing but the counts could come of running it. A statement
  // that committed and then failed to leave the prefetch foreground is
  // reported committed, with the counts SQLite holds; the failure stops the
  // connection's next statement. With `encoded`, the statement's rows (a
  // RETURNING clause's) are encoded into it as `execute` encodes them.
  Result<MutationOutcome> execute_mutation(std::string_view sql, const SqliteBindings& bindings,
                                           RowsEncoder* encoded = nullptr);
  // `execute` of a statement admitted past a local synchronisation
  // step's barrier (`SessionAdmission::enter_passing_barrier`), which
  // relies on the connection staying as quiescent as the step found it.
  // Nothing, with nothing run, unless SQLite is attached and healthy, in
  // autocommit mode with no capture bracket open, and the statement a
  // read-only SELECT, WITH or VALUES. Such a read skips the checkpoint
  // hooks, which a read neither needs nor feeds: the connection's next
  // ordinary call runs them. On a sparse connection it runs in the prefetch
  // foreground, where the pages it misses are fetched.
  Result<std::optional<SqliteRows>> execute_passing_barrier(std::string_view sql,
                                                            const SqliteBindings& bindings,
                                                            RowsEncoder* encoded = nullptr);
  // Whether `sql` is read-only, judged past a step's barrier as
  // `execute_passing_barrier` judges it first, and under the same
  // conditions, on a sparse connection too; when SQLite cannot judge it,
  // nothing (the ordinary judgement answers, with the texts it has).
  Result<std::optional<bool>> statement_readonly_passing_barrier(std::string_view sql);
  // The same around BEGIN {mode}, the calls and COMMIT (rolled back on a
  // failing call); the forced checkpoint judges the BEGIN.
  Result<SqliteRows> transact(std::span<const StatementCall> calls, TransactionMode mode);
  // The body of a foreground call: refuses after an ambiguous prefetch
  // installation, attaches, then runs `operation` with the capture's
  // prefetch runtime in the foreground (background prefetch paused). A
  // failed entry runs nothing; the operation's failure wins over a failed
  // leave.
  template <class Operation>
  auto with_prefetch_foreground(Operation operation) -> decltype(operation(*this)) {
    if (auto healthy = require_prefetch_healthy(); !healthy) {
      return std::unexpected(std::move(healthy.error()));
    }
    if (auto attached = ensure_attached(); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
    if (auto entered = storage_.enter_prefetch_foreground(); !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    auto result = operation(*this);
    Result<void> left = storage_.leave_prefetch_foreground();
    if (result && !left) return std::unexpected(std::move(left.error()));
    return result;
  }
  // The body of an inquiry (preparing without stepping, configuring the
  // connection): refused and attached as a foreground call, but it neither
  // enters nor leaves the foreground. Inquiries come right before the
  // statement they classify or configure; leaving the foreground after each
  // would start a background wave that competes with that statement's
  // reads.
  template <class Operation>
  auto with_prefetch_inquiry(Operation operation) -> decltype(operation(*this)) {
    if (auto healthy = require_prefetch_healthy(); !healthy) {
      return std::unexpected(std::move(healthy.error()));
    }
    if (auto attached = ensure_attached(); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
    return operation(*this);
  }
  // The connection; a contract violation while SQLite is not attached.
  Result<SqliteConnection*> require_connection();

  // --- Observed calls and inquiries (connection_owner/operations.cpp)

  // The local commits this connection's own capture has made (0 before the
  // first attach): a call made one exactly when the count rose across it;
  // another connection's commit meanwhile, or the bootstrap of a first
  // attach, does not count.
  std::uint64_t own_commit_count() noexcept { return captured_commits(); }
  // Prepared and finalized, never stepped; attaching first. Described
  // under the capture in its forms, except the PRAGMA inquiry. Whether a
  // statement is read-only is the `readonly` of its `statement_info`.
  Result<SqliteStatementInfo> statement_info(std::string_view sql);
  Result<std::optional<StatementPragma>> statement_pragma(std::string_view sql);
  Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_metadata(std::string_view sql);
  // The row id the last INSERT wrote, if any; attaching first.
  Result<std::optional<std::int64_t>> last_insert();
  // Records the owned busy timeout and applies it (attaching first). A
  // different timeout than the one recorded is refused, the first staying
  // in force.
  Result<void> initialize_busy_timeout(std::uint32_t milliseconds);
  // The same past a step's barrier that lets reads pass: true once done on
  // an attached SQLite whose prefetch is not in doubt; false, with nothing
  // done, when SQLite would have to attach first (which runs the
  // initializer and may commit), which the ordinary call does.
  Result<bool> initialize_busy_timeout_passing_barrier(std::uint32_t milliseconds);
  // By attachment, never attaching: Pending gives the connection's
  // exact-revision flag; Attached SQLite's answer (an internal failure
  // without SQLite); Suspended the flag; Detached and Failed are refused
  // as broken attachments.
  Result<bool> main_file_read_only();
  // Whether a remote reader is bound, or waits in the pending options.
  bool has_remote_reader() const noexcept;
  // Never attaches. Pending: the configured options' zero report, none
  // without prefetch options; after: the capture's runtime's status, none
  // without one.
  Result<std::optional<PrefetchStatus>> prefetch_status();
  // What every local synchronisation operation requires of a connection,
  // in this order: no ambiguous prefetch installation, an attachment that
  // is neither Failed nor Detached-after-attach, SQLite in autocommit mode,
  // no open capture bracket.
  Result<void> require_quiescent();
  // Whether SQLite is attached and inside a transaction, as the connection
  // owner notes after each call (`ConnectionOwnerInner`): such a
  // connection's calls pass a synchronisation step that waits for its
  // transaction to end.
  bool transaction_open() const noexcept {
    return connection_ && connection_->in_transaction_unguarded().value_or(false);
  }

  // At the end of a caller's job: publishes what `in_transaction` of the
  // connection's handle would answer now (unknown where it would fail), and
  // whether SQLite is attached with no ambiguous prefetch installation.
  void publish_answers() noexcept;

  // For a caller's job: while it lasts, the connection's commits answer
  // SQLite once written, and their flush is left to the caller, who waits
  // for `ticket` once the job let go of the connection, the database owner
  // and its admission. Jobs without one (a rebase's, a replay's) commit
  // durably before going on.
  class DeferredFlushes {
   public:
    DeferredFlushes(SqliteSessionState& state, FlushTicket& ticket) noexcept
        : state_(state), ticket_(ticket) {
      state_.defer_flushes_ = true;
    }
    ~DeferredFlushes() {
      state_.defer_flushes_ = false;
      ticket_ = std::exchange(state_.flush_ticket_, FlushTicket());
    }
    DeferredFlushes(const DeferredFlushes&) = delete;
    DeferredFlushes& operator=(const DeferredFlushes&) = delete;

   private:
    SqliteSessionState& state_;
    FlushTicket& ticket_;
  };

  // --- Checkpoints (connection_owner/connection_checkpoints.hpp)

  ConnectionCheckpoints& checkpoints() noexcept { return checkpoints_; }

  // --- Closing (connection_owner/close.cpp)

  // The close job: closes the capture's prefetch runtime (so that SQLite's
  // closing reads go directly to the bucket and no worker outlives the
  // connection), ends an open transaction, lets a WAL connection's
  // closing checkpoint write the main file under a checkpoint bracket,
  // closes SQLite, ends an open capture bracket uncommitted, and
  // unregisters the VFS unless SQLite could not close. Every step runs;
  // the first failure is returned. Idempotent.
  Result<void> close();
  // Closes SQLite only, keeping the capture and its VFS registered for a
  // reopen; saves the connection's recorded settings first. Once SQLite
  // closed the attachment is Detached; a failed close changes nothing.
  Result<void> close_connection_only(ClosingCheckpoint checkpoint = ClosingCheckpoint::Run);

  // --- Around a rebase of the branch (connection_owner/rebase_jobs.cpp)

  // Before the base changes: makes queued soft checkpoints stale, then
  // closes SQLite connection-only (Detached); the close's failure. A
  // checkpoint generation at its end closes nothing. SQLite's closing
  // checkpoint is skipped: the last capture to detach empties the log and
  // the view anyway (the branch holds every commit), and the checkpoint
  // made a durable group per page it moved, with the session's reads held
  // back by the switch.
  Result<void> detach_for_rebase();
  // After the base changed: a carried reader replaces the one a first
  // attach will use (Pending) or the bound one; a Detached connection
  // reopens SQLite with its own settings. The reopen's failure.
  Result<void> rebind_and_reopen(std::optional<RemoteReader> reader);
  // Reopens SQLite when Detached; nothing otherwise.
  Result<void> reopen_detached();
  // After a rebase could not bring the connection back: one that was
  // attached before and now has no SQLite (Detached, or Failed by its
  // reopen) is left Suspended holding `lock`, so that its next call
  // reopens SQLite and finishes a replay left queued.
  void suspend_after_failed_rebase(std::shared_ptr<PoisonableMutex> lock);

  // --- Reads (no attaching)

  AttachmentTag attachment() const noexcept {
    return static_cast<AttachmentTag>(attachment_.index());
  }
  OwnedLocalStorage& storage() noexcept { return storage_; }
  SqliteConnection* connection() noexcept { return connection_ ? &*connection_ : nullptr; }
  std::uint64_t attach_commits() const noexcept { return attach_commits_; }
  bool exact_revision() const noexcept { return exact_revision_; }
  // An analytical reader (see analytical_reader.hpp for what it serves).
  bool read_only() const noexcept { return read_only_; }
  AnalyticalCursors& analytical_cursors() noexcept { return analytical_cursors_; }
  // The owned busy timeout, and whether SQLite has it now.
  struct BusyTimeout {
    std::optional<std::uint32_t> owned;
    bool applied = false;
  };
  BusyTimeout busy_timeout() const noexcept { return {owned_busy_timeout_, busy_timeout_applied_}; }
  const OwnerClient<SqliteSessionState>& owner() const noexcept { return owner_; }
  // A branch access through the session's database owner.
  BranchAccess branch() const { return BranchAccess::shared(branch_owner_); }

 private:
  // Whether a statement may run as a read past a step's barrier: SQLite
  // attached and healthy, writable, in autocommit mode with no capture
  // bracket open and no prefetch in doubt, and the statement a SELECT, WITH
  // or VALUES.
  bool may_read_past_barrier(std::string_view sql);
  // Runs recipes on the connection and its capture.
  friend class SessionReplayPort;
  // Runs the install jobs below on this connection's owner.
  friend class SessionPrefetchInstallSubmitter;
  // Checks prefetch health before a checkpoint.
  friend class ConnectionCheckpoints;
  friend void mark_prefetch_ambiguous_for_testing(SqliteSessionState& state) noexcept;

  // Refused after an ambiguous prefetch installation
  // (connection_owner/preconditions.cpp).
  Result<void> require_prefetch_healthy() const;
  // Records an installation that may have half happened; what was published
  // about the connection no longer holds.
  void mark_prefetch_ambiguous() noexcept {
    prefetch_ambiguous_ = true;
    if (answers_) answers_->forget();
  }

  // --- Prefetch installation (connection_owner/prefetch_installs.cpp)

  // The background install job: installs `batch` through the database
  // owner when the capture's sparse remote has a prefetch runtime with a
  // current generation (else the stale report), then calls `completion`
  // with the result. Refused after an ambiguous installation; a failed
  // installation makes the connection ambiguous.
  void install_prefetch_background(SharedPrefetchInstallBatch batch,
                                   PrefetchInstallCallback completion);
  // The demand install job: installs the sparse remote's buffered demand
  // pages and applies the report to the capture. Reports to nobody: a
  // failure abandons the buffered pages (and, when the installation itself
  // failed, makes the connection ambiguous); after an ambiguous
  // installation it only abandons.
  void install_prefetch_demand();

  // What the first attach still needs of the options.
  struct Pending {
    std::optional<RemoteReader> remote_reader;
    // Only beside a remote reader.
    std::optional<PrefetchOptions> prefetch;
    std::shared_ptr<PoisonableMutex> materialization_lock;
    std::shared_ptr<WalDatabase> wal_database;
    std::shared_ptr<WalIndexCoordinator> wal_index;
    bool wal_profile = false;
    std::uint8_t mode = 0;
    bool resume_replay = false;
    bool bootstrap = false;
  };
  struct Attached {};
  struct Suspended {
    std::shared_ptr<PoisonableMutex> materialization_lock;
  };
  struct Detached {};
  struct Failed {};
  using Attachment = std::variant<Pending, Attached, Suspended, Detached, Failed>;

  // Steps of the first attach after the lock was taken (attach.cpp).
  Result<void> attach_pending(Pending& pending);
  Result<void> bootstrap_if_empty();
  Result<void> bind_capture(Pending& pending);
  Result<void> reattach(std::shared_ptr<PoisonableMutex> lock);
  // The last step of an attach: busy timeout, initializer, replay check.
  Result<void> materialize(bool resume);

  // Opening SQLite (open.cpp). Reopens SQLite through the still-registered
  // VFS with `settings_`.
  Result<void> open_captured_connection();
  // As above with `settings` (and `settings_current_` left clear). Refused
  // while SQLite is open or once the configuration or the VFS is lost; a
  // failure after SQLite opened closes it again (connection-only).
  Result<void> open_captured_connection_under(std::vector<std::string> settings);
  // Opens SQLite through the registered VFS; a failure the VFS recorded
  // during the open replaces SQLite's.
  Result<SqliteConnection> open_sqlite(const SqliteConfig& config, bool wal);
  Result<void> apply_owned_busy_timeout();
  // Runs each setting in initializer mode; an empty list succeeds at once.
  Result<void> apply_connection_settings(std::span<const std::string> settings);
  // Runs the initializer in initializer mode (main-database writes
  // refused). A transaction it leaves open is rolled back and refused as a
  // contract violation unless the initializer failed itself.
  Result<void> run_initializer();

  // A statement or managed transaction between the two checkpoint hooks;
  // `checkpoint_sql` is what the forced checkpoint judges (statements.cpp).
  template <class Body>
  Result<SqliteRows> run_under_policy(std::string_view checkpoint_sql,
                                      const SqliteBindings& checkpoint_bindings, Body body);
  // Its part between entering and leaving the prefetch foreground.
  template <class Body>
  Result<SqliteRows> run_between_checkpoint_hooks(std::string_view checkpoint_sql,
                                                  const SqliteBindings& checkpoint_bindings,
                                                  Body& body);
  Result<PrefetchInstallReport> background_install(SharedPrefetchInstallBatch batch);
  // One summary of `execute_mutation`, answered from SQLite's counts when
  // `change_counts_answerable` (`answered` tells), else its query run as
  // `execute` runs it.
  Result<ChangeCounts> change_summary(ChangeSummary summary, bool& answered);
  // `last_insert` right after a statement whose change counts before it
  // were answered: the connection is attached (the statement ran) and its
  // capture has no prefetch runtime, so there is no foreground to enter and
  // leave.
  Result<std::optional<std::int64_t>> answered_last_insert();
  // Commits this connection's capture has made; 0 without one.
  std::uint64_t captured_commits() noexcept;
  // Closes SQLite by form (the close job's step and the connection-only
  // close's): whatever is open is rolled back first (close.cpp).
  Result<void> close_sqlite(ClosingCheckpoint checkpoint = ClosingCheckpoint::Run);

  // Checks the invariants stated on the fields (debug builds only).
#ifdef NDEBUG
  void assert_invariants() const noexcept {}
#else
  void assert_invariants() const;
#endif
  // Checks the invariants when a transition returns, whatever it returns: a
  // refusal must leave the state as consistent as a success. Debug builds
  // only: it changes nothing.
  class InvariantCheck {
   public:
    explicit InvariantCheck(const SqliteSessionState& state) noexcept : state_(state) {}
    ~InvariantCheck() { state_.assert_invariants(); }
    InvariantCheck(const InvariantCheck&) = delete;
    InvariantCheck& operator=(const InvariantCheck&) = delete;

   private:
    const SqliteSessionState& state_;
  };
  // Forgets the published transaction state when a transition returns,
  // whatever it returns: a transition may change what was published (it may
  // run outside a caller's job, which would publish afresh), and a caller
  // that answers from a stale publication would answer wrongly. Every
  // transition opens with one, beside its InvariantCheck.
  class ForgetAnswersOnReturn {
   public:
    explicit ForgetAnswersOnReturn(const SqliteSessionState& state) noexcept : state_(state) {}
    ~ForgetAnswersOnReturn() {
      if (state_.answers_) state_.answers_->forget();
    }
    ForgetAnswersOnReturn(const ForgetAnswersOnReturn&) = delete;
    ForgetAnswersOnReturn& operator=(const ForgetAnswersOnReturn&) = delete;

   private:
    const SqliteSessionState& state_;
  };

  // Absent while Pending, Suspended or Detached. Never present without
  // `storage_` holding its capture VFS.
  std::optional<SqliteConnection> connection_;
  // Pending: the shared form, no capture VFS yet; from the first attach on
  // the WAL or rollback capture with its registered VFS.
  OwnedLocalStorage storage_;
  // Suspended holds a materialization lock.
  Attachment attachment_;
  // The connection's recorded settings, restored on every reopen;
  // `settings_current_` is clear while SQLite carries other ones (a
  // recipe's).
  std::vector<std::string> settings_;
  std::optional<RemoteReader> remote_reader_;
  std::optional<SqliteConfig> config_;
  std::optional<std::uint32_t> owned_busy_timeout_;
  // Its runtime only for a WAL connection that may write.
  ConnectionCheckpoints checkpoints_;
  std::shared_ptr<InitializationCommit> initialization_commit_;
  std::shared_ptr<ConnectionAnswers> answers_;
  OwnerClient<SqliteSessionState> owner_;
  BranchOwnerClient<LocalBranch> branch_owner_;
  std::uint64_t attach_commits_ = 0;
  std::shared_ptr<ConnectionInitializer> initializer_;
  bool exact_revision_ = false;
  bool read_only_ = false;
  AnalyticalCursors analytical_cursors_;
  // Only ever set while SQLite is open.
  bool busy_timeout_applied_ = false;
  bool settings_current_ = true;
  // Set by an installation that may have half happened; never cleared.
  bool prefetch_ambiguous_ = false;
  std::uint64_t deferred_prefetch_failures_ = 0;
  // See DeferredFlushes: the ticket of the newest commit of the job.
  bool defer_flushes_ = false;
  FlushTicket flush_ticket_;
};

// Test seam: the connection as after a failed prefetch installation.
inline void mark_prefetch_ambiguous_for_testing(SqliteSessionState& state) noexcept {
  state.mark_prefetch_ambiguous();
}

}  // namespace tessoradb::runtime
