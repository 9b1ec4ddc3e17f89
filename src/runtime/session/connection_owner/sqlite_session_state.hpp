// `SqliteSessionState`: everything one connection owner keeps: its SQLite
// connection, the capture and capture VFS the connection writes through,
// and the attachment bookkeeping. Only the owner thread touches it; every
// operation runs inside a job on that thread.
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
// Pending -> Attached on the first attach; Attached -> Detached by
// `close_connection_only`; Attached -> Suspended by
// `suspend_for_incomplete_replay`; Suspended -> Attached, Suspended or
// Failed on a reattach; any state -> Failed while a reopen opens SQLite,
// -> Attached once it is stored.
//
// The first attach and a reattach hold the session's materialization lock
// throughout, so two connections of a session never bootstrap, register or
// resume a replay at once.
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
#include "runtime/session/checkpoint_policy.hpp"
#include "runtime/session/connection_options.hpp"
#include "runtime/session/connection_owner/connection_checkpoints.hpp"
#include "runtime/session/connection_owner/owned_local_storage.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sync/rebase/rebase_result.hpp"
#include "runtime/sync/rebase/replay_port.hpp"

namespace tessoradb::runtime {

enum class AttachmentTag : std::uint8_t {
  Pending = 0,
  Attached = 1,
  Suspended = 2,
  Detached = 3,
  Failed = 4,
};

class SqliteSessionState;

// The state is also the replay runner's port onto this connection and the
// branch (connection_owner/replay.cpp): the branch is reached through the
// session's database owner, the recipes run on this connection under its
// capture.
class SqliteSessionState final : public ReplayPort {
 public:
  // Built on the owner thread, in the `Shared` form, `Pending` with the
  // options; `owner` is this thread's own client.
  SqliteSessionState(SharedConnectionOptions options, OwnerClient<SqliteSessionState> owner);
  // The close sequence, its result dropped: SQLite before its VFS, so that
  // a VFS is never freed under a SQLite connection that still uses it.
  ~SqliteSessionState() override;
  SqliteSessionState(SqliteSessionState&&) = delete;
  SqliteSessionState& operator=(SqliteSessionState&&) = delete;

  // --- Attaching

  // Attaches when needed. Attached: nothing. Pending: the first attach
  // (bootstrap of a WAL branch without pages, capture and VFS, SQLite open
  // with the profile settings, busy timeout, initializer, replay check);
  // Suspended: the reattach. storage_unavailable "SQLite attachment
  // requires close and reopen" when Detached or Failed; internal_failure
  // "SQLite materialization lock was poisoned". A failed first attach
  // leaves Failed (after closing what it opened), or Suspended when SQLite
  // was open and a replay is left unfinished; a cleanup failure is
  // appended to the error ("; attachment cleanup also failed: {}").
  Result<void> ensure_attached();
  // Reopens SQLite through the still-registered VFS with `settings_`.
  Result<void> open_captured_connection();
  // As above with `settings` (and `settings_current` left clear).
  // internal_failure "replacement SQLite connection is already present",
  // "captured attachment lost its SQLite configuration", "captured
  // attachment lost its registered VFS"; a failure after SQLite opened
  // closes it again (connection-only).
  Result<void> open_captured_connection_under(std::vector<std::string> settings);
  Result<void> apply_owned_busy_timeout();
  // Runs each setting in initializer mode; an empty list succeeds at once.
  Result<void> apply_connection_settings(std::span<const std::string> settings);
  // Runs the initializer in initializer mode (main-database writes
  // refused). A transaction it leaves open is rolled back and reported as
  // contract_violation "connection initializer must leave SQLite in
  // autocommit mode" unless the initializer failed itself.
  Result<void> run_initializer();
  // The last step of an attach: busy timeout, initializer, replay check.
  Result<void> materialize(bool resume);
  // Whether the branch holds a rebase in phase replaying.
  Result<bool> replay_active();
  // Finishes a replay the branch holds active: `run_replay` with nothing
  // already published, its result dropped. Nothing without an active one.
  Result<void> resume_active_replay();

  // --- Replay (connection_owner/replay.cpp)

  // Runs the branch's replay queue on this connection (see
  // replay_runner.hpp for what stops it), then gives the connection back
  // its own settings: when the run succeeded, or failed with no replay left
  // active, a connection that carries a recipe's settings is closed and
  // reopened under the session's; one left for a resumption keeps them.
  // Restoring reports nothing; the run's result is returned.
  Result<RebaseResult> run_replay(std::span<const TransactionId> already_published,
                                  bool connection_reset);

  // The replay port. Branch answers come from the session's database
  // owner. `execute_replay` errors (the recipe not tried): closing or
  // reopening SQLite, the initializer, the busy timeout, integrity_error
  // "replay transaction ID is invalid", contract_violation "durable replay
  // requires captured SQLite I/O", arming the capture. The recipe's own
  // failures, in `ReplayExecution::failure`: replay_mismatch
  // "unreplayable connection context: {}", "statement {}: expected={};
  // actual=not executed", "replay could not apply the recipe's settings:
  // {}" (a transient refusal unchanged), "replay connection did not
  // reproduce the recipe's settings", "statement {}: expected={};
  // actual={}; commit_guard={}"; a failing final statement unchanged;
  // internal_failure "incomplete replay rollback failed: {}", "replay
  // rollback failed after {}: {}".
  Result<std::optional<RebaseState>> rebase_state() override;
  Result<std::optional<ReplayItem>> next_replay() override;
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) override;
  Result<ReplayExecution> execute_replay(const ReplayItem& item) override;
  Result<TransactionId> complete_replay_commit() override;
  Result<TransactionId> satisfy_replay_without_commit() override;
  Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> error_code,
                                             std::string error_name,
                                             std::string error_message) override;

  // --- Statements

  // Refuses after an ambiguous prefetch installation, attaches if needed,
  // lets a forced checkpoint run first (whose failure is then the result),
  // runs the statement (captured in a capture form) and offers the safe
  // point to the soft checkpoint. The statement's failure wins over the
  // safe point's.
  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings);
  // The same around BEGIN {mode}, the calls and COMMIT (rolled back on a
  // failing call); the forced checkpoint judges the BEGIN.
  Result<SqliteRows> transact(std::span<const StatementCall> calls, TransactionMode mode);
  // The body of a foreground call: refuses after an ambiguous prefetch
  // installation, attaches, then runs `operation`.
  template <class Operation>
  auto with_prefetch_foreground(Operation operation) -> decltype(operation(*this)) {
    if (auto healthy = require_prefetch_healthy(); !healthy) {
      return std::unexpected(std::move(healthy.error()));
    }
    if (auto attached = ensure_attached(); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
    return operation(*this);
  }
  Result<void> require_prefetch_healthy() const;
  // The connection, or contract_violation "SQLite is not attached".
  Result<SqliteConnection*> require_connection();

  // --- Observed calls and inquiries

  // The statement (or managed transaction) and whether it made a local
  // commit of this connection's own capture: another connection's commit
  // meanwhile, or the bootstrap of a first attach, does not count.
  Result<std::pair<SqliteRows, bool>> execute_observed(std::string_view sql,
                                                       const SqliteBindings& bindings);
  Result<std::pair<SqliteRows, bool>> transact_observed(std::span<const StatementCall> calls,
                                                        TransactionMode mode);
  // Commits this connection's capture has made; 0 without one.
  std::uint64_t captured_commits() noexcept;
  // Prepared and finalized, never stepped; attaching first. Described
  // under the capture in its forms, except the PRAGMA inquiry.
  Result<SqliteStatementInfo> statement_info(std::string_view sql);
  Result<std::optional<StatementPragma>> statement_pragma(std::string_view sql);
  Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_metadata(std::string_view sql);
  Result<bool> statement_readonly(std::string_view sql);
  // Records the owned busy timeout and applies it (attaching first).
  // contract_violation "connection already has a different owned busy
  // timeout", the first staying in force.
  Result<void> initialize_busy_timeout(std::uint32_t milliseconds);
  // By attachment, never attaching: Pending gives the connection's
  // exact-revision flag; Attached SQLite's answer (internal_failure
  // "attached owner lost SQLite" without it); Suspended the flag;
  // Detached and Failed storage_unavailable "SQLite attachment requires
  // close and reopen".
  Result<bool> main_file_read_only();
  // Whether a remote reader is bound, or waits in the pending options.
  bool has_remote_reader() const noexcept;
  // The branch's status, and clearing its quarantines once the connection
  // is quiescent (`require_quiescent` first).
  Result<BranchStatus> status();
  Result<std::uint64_t> clear_quarantines();

  // --- Checkpoints (connection_owner/connection_checkpoints.hpp)

  ConnectionCheckpoints& checkpoints() noexcept { return checkpoints_; }

  // --- Closing

  // The close job: ends an open transaction, lets a WAL connection's
  // closing checkpoint write the main file under a checkpoint bracket,
  // closes SQLite, ends an open capture bracket uncommitted, and
  // unregisters the VFS unless SQLite could not close. Every step runs;
  // the first failure is returned. Idempotent.
  Result<void> close();
  // Closes SQLite only, keeping the capture and its VFS registered for a
  // reopen; saves the connection's recorded settings first. Once SQLite
  // closed the attachment is Detached; a failed close changes nothing.
  Result<void> close_connection_only();
  // When a replay is left unfinished (or the question fails): closes SQLite
  // connection-only and leaves Suspended holding `lock` (Failed when SQLite
  // stayed open). Nothing for an exact-revision connection or one that is
  // not attached.
  Result<void> suspend_for_incomplete_replay(std::shared_ptr<PoisonableMutex> lock);
  // --- Around a rebase of the branch (connection_owner/rebase_jobs.cpp)

  // Before the base changes: makes queued soft checkpoints stale, then
  // closes SQLite connection-only (Detached); the close's failure.
  // internal_failure "checkpoint command generation overflowed", closing
  // nothing.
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

  // What every local synchronisation operation requires of a connection,
  // in this order: no ambiguous prefetch installation, an attachment that
  // is neither Failed nor Detached-after-attach (storage_unavailable
  // "SQLite attachment requires close and reopen"), SQLite in autocommit
  // mode (contract_violation "local synchronization requires SQLite
  // autocommit mode"), no open capture bracket (contract_violation "local
  // synchronization requires a terminal transaction bracket").
  Result<void> require_quiescent();

  // --- Reads (no attaching)

  AttachmentTag attachment() const noexcept {
    return static_cast<AttachmentTag>(attachment_.index());
  }
  OwnedLocalStorage& storage() noexcept { return storage_; }
  SqliteConnection* connection() noexcept { return connection_ ? &*connection_ : nullptr; }
  const std::vector<std::string>& settings() const noexcept { return settings_; }
  std::uint64_t attach_commits() const noexcept { return attach_commits_; }
  bool exact_revision() const noexcept { return exact_revision_; }
  bool busy_timeout_applied() const noexcept { return busy_timeout_applied_; }
  const std::optional<std::uint32_t>& owned_busy_timeout() const noexcept {
    return owned_busy_timeout_;
  }
  void set_owned_busy_timeout(std::uint32_t milliseconds) noexcept {
    owned_busy_timeout_ = milliseconds;
  }
  const std::optional<RemoteReader>& remote_reader() const noexcept { return remote_reader_; }
  bool prefetch_ambiguous() const noexcept { return prefetch_ambiguous_; }
  const OwnerClient<SqliteSessionState>& owner() const noexcept { return owner_; }
  // A read-only branch access through the session's database owner.
  BranchAccess branch() const { return BranchAccess::shared(branch_owner_); }

 private:
  // What the first attach still needs of the options.
  struct Pending {
    std::optional<RemoteReader> remote_reader;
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

  // Steps of the first attach after the lock was taken.
  Result<void> attach_pending(Pending& pending);
  Result<void> bootstrap_if_empty();
  Result<void> bind_capture(Pending& pending);
  Result<void> reattach(std::shared_ptr<PoisonableMutex> lock);
  // The recipe's statements and the end of its transaction, once the
  // connection carries its settings and the capture its transaction id.
  ReplayExecution run_recipe(const Recipe& recipe, const std::vector<SqliteBindings>& bindings);
  // The failure of non-final statement `index`, or none when it may go on.
  std::optional<TessoraDbRuntimeError> judge_statement(const Recipe& recipe, std::size_t index,
                                                       const Result<SqliteRows>& ran);
  // A statement or managed transaction between the two checkpoint hooks;
  // `checkpoint_sql` is what the forced checkpoint judges.
  template <class Body>
  Result<SqliteRows> run_under_policy(std::string_view checkpoint_sql,
                                      const SqliteBindings& checkpoint_bindings, Body body);
  // Opens SQLite through the registered VFS; a failure the VFS recorded
  // during the open replaces SQLite's.
  Result<SqliteConnection> open_sqlite(const SqliteConfig& config, bool wal);
  // Closes SQLite by form (the close job's step and the connection-only
  // close's): whatever is open is rolled back first.
  Result<void> close_sqlite();

  std::optional<SqliteConnection> connection_;
  OwnedLocalStorage storage_;
  Attachment attachment_;
  std::vector<std::string> settings_;
  std::optional<RemoteReader> remote_reader_;
  std::optional<SqliteConfig> config_;
  std::optional<std::uint32_t> owned_busy_timeout_;
  ConnectionCheckpoints checkpoints_;
  std::shared_ptr<InitializationCommit> initialization_commit_;
  OwnerClient<SqliteSessionState> owner_;
  BranchOwnerClient<LocalBranch> branch_owner_;
  std::uint64_t attach_commits_ = 0;
  std::shared_ptr<ConnectionInitializer> initializer_;
  bool exact_revision_ = false;
  bool busy_timeout_applied_ = false;
  bool settings_current_ = true;
  bool prefetch_ambiguous_ = false;
};

// A statement on `connection`: captured when it runs through a capture VFS,
// plain without one.
Result<SqliteRows> execute_by_form(SqliteConnection& connection, SqliteCaptureVfs* vfs,
                                   std::string_view sql, const SqliteBindings& bindings);

// Ends whatever `connection` left open without committing it: a SQLite
// transaction is rolled back under the capture; an open capture bracket
// without one is marked rollback-only and ended uncommitted
// (storage_unavailable "WAL capture is closed" for a closed capture).
// Without a capture VFS a transaction gets a plain ROLLBACK.
Result<void> rollback_active_connection(SqliteConnection& connection, SqliteCaptureVfs* vfs);

// Closes a WAL connection so that SQLite's closing checkpoint writes the
// main file inside a checkpoint bracket: an open transaction is rolled back
// first; an open bracket without a SQLite transaction is refused with
// internal_failure "WAL capture bracket remained active before close
// checkpoint" and an exact-revision capture with read_only_revision "exact-
// revision session cannot write the main database", SQLite staying open.
// The bracket commits only when SQLite closed and the VFS recorded nothing.
// First failure: the rollback's, the VFS's, the close's, the bracket end's.
Result<void> close_wal_sqlite(SqliteConnection& connection, RegisteredWalVfs& vfs);

// Closes a rollback-journal connection: an open transaction is rolled back
// under the capture, an open bracket without one ended uncommitted; SQLite
// closes even when that failed, whose failure then wins over the close's.
Result<void> close_rollback_sqlite(SqliteConnection& connection, RegisteredRollbackVfs& vfs);

}  // namespace tessoradb::runtime
