// `SqliteConnection`: one SQLite connection handle, bound to the thread that
// opened it, with the library's authorizer and hooks; its statements, read
// cursors and statement descriptions.
//
// Threads. The handle is opened with SQLITE_OPEN_NOMUTEX: the owner check
// is its only protection. Every guarded operation first compares the calling
// thread with the owner (`sql::accessed_off_owner()`, also after close) and
// then refuses a closed connection with storage_unavailable. Unguarded
// operations are for code that already runs on the owner thread (captured
// execution, configuration statements).
//
// Lifecycle. Open, unconfigured (no pragmas, authorizer or hooks; only for
// the bootstrap) or open, configured (profile pragmas verified, authorizer
// and commit and rollback hooks installed for the connection's life); closed
// once `close` succeeded. `close` refuses while any statement is unfinished
// (an open read cursor): a zombie handle would keep its VFS files alive past
// the VFS. Releasing the object closes it on the owner thread (ignoring the
// result); on another thread the handle is left untouched.
//
// One statement per call: a text holding no statement, or more than one,
// is refused. A statement runs to its end or first failure within one call;
// a read cursor steps in batches instead.
//
// Statement cache. An executed statement that ran to its end and whose
// actions were all reads, row changes or function calls (no application
// authorizer installed) is kept prepared, keyed by its exact text, and the
// next execution of the same text runs it again instead of preparing it
// anew. Every statement that could change the schema or the connection's
// settings empties the cache, as do a failed statement, a new application
// authorizer, initializer mode and close. Inside a transaction nobody else
// can change the schema it sees. Outside one, statements are kept only when
// the main database's VFS counts other connections' commits, and only
// while that count stays where it was when they ran (the first statement
// after a change empties the cache); statements kept inside a transaction
// do not outlive it. A kept statement holds no bindings and no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/execution_outcome.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/sql/sqlite_connection/authorizer.hpp"
#include "runtime/sql/sqlite_connection/hook_state.hpp"
#include "runtime/sql/sqlite_connection/prepared_statement.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessoradb::runtime {

class TransactionCapture;

// The mode of a managed transaction. The ordinals are fixed.
enum class TransactionMode : std::uint8_t {
  Deferred = 0,
  Immediate = 1,
  Exclusive = 2,
};

// One batch of a read cursor. `done`: the statement reached its end and the
// cursor is finished.
struct SqliteCursorBatch {
  std::vector<SqliteRow> rows;
  bool done = false;
};

// Takes the rows of a cursor batch where SQLite holds them, on the owner
// thread, instead of a batch of copied values. What a sink makes of a row is
// its own business, reported after the read; it may only end the batch
// early, after a row, leaving the rest for the next batch.
class SqliteRowSink {
 public:
  // `row` is row `index` (from 0) of this batch; its texts and blobs are
  // valid only during the call.
  virtual void accept(std::span<const SqliteValueView> row, std::uint64_t index) = 0;
  // Asked after each row: false ends the batch there, not exhausted.
  virtual bool wants_more() const noexcept { return true; }

 protected:
  SqliteRowSink() = default;
  SqliteRowSink(const SqliteRowSink&) = default;
  SqliteRowSink& operator=(const SqliteRowSink&) = default;
  ~SqliteRowSink() = default;
};

// The function a cursor's statement calls to hand its rows to the sink
// (`SqliteConnection::enable_row_function`).
inline constexpr std::string_view kSqliteRowFunction = "tessoradb_scan_row";

// How many rows a batch handed to a sink, and whether the statement ended.
struct SqliteCursorFill {
  std::uint64_t rows = 0;
  bool done = false;
};

// A read-only statement being read in batches. It keeps its bindings in a
// heap block that never moves, because SQLite reads bound texts and blobs in
// place until the statement is finalized.
//
// Releasing an unfinished cursor finalizes its statement on the owner
// thread; on any other thread it leaves the statement (and the NOMUTEX
// handle) untouched, so the statement stays unfinished.
class SqliteReadCursor {
 public:
  SqliteReadCursor(SqliteReadCursor&& other) noexcept;
  SqliteReadCursor& operator=(SqliteReadCursor&& other) noexcept;
  ~SqliteReadCursor();

  bool finished() const noexcept { return !statement_; }
  // Finalizes the statement; a finished cursor finishes again with success.
  // sqlite_error "finalize statement" when SQLite reports a failure. On a
  // thread other than the owner: contract_violation, and nothing changes.
  Result<void> finish();

 private:
  friend class SqliteConnection;
  SqliteReadCursor(platform::ThreadIdentity owner, std::unique_ptr<SqliteBindings> bindings)
      : owner_(owner), bindings_(std::move(bindings)) {}
  void release_statement() noexcept;

  platform::ThreadIdentity owner_;
  std::optional<PreparedStatement> statement_;
  std::unique_ptr<SqliteBindings> bindings_;
};

// The frames a truncating checkpoint found in the log and moved.
struct CheckpointCounts {
  std::int32_t log_frames = 0;
  std::int32_t checkpointed_frames = 0;
};

// The PRAGMA a statement invokes, spelled as the statement wrote it.
struct StatementPragma {
  std::string name;
  bool has_argument = false;

  bool operator==(const StatementPragma&) const = default;
};

class SqliteConnection;
struct RowFunctionBatch;

// SQLite's counts of changed rows: by the last statement, and by the
// connection since it opened.
struct ChangeCounts {
  std::int64_t changes = 0;
  std::int64_t total = 0;
};

// What captured execution does between binding a statement and its first
// step. A failure ends the statement unstepped: its message becomes the
// "host" uncertainty and it is the statement's error.
class BoundStatementCheck {
 public:
  virtual Result<void> after_bind(SqliteConnection& connection, sqlite3_stmt* statement) = 0;

 protected:
  BoundStatementCheck() = default;
  BoundStatementCheck(const BoundStatementCheck&) = default;
  BoundStatementCheck& operator=(const BoundStatementCheck&) = default;
  ~BoundStatementCheck() = default;
};

class SqliteConnection {
 public:
  // --- Open, configure, close.

  // Opens read-write, creating the file, without a mutex (flags 0x8006),
  // through `config.vfs` or SQLite's default VFS, with extended result
  // codes. No pragma runs; no authorizer or hook is installed. Names refused
  // by `check_names` are refused first; a SQLite failure is
  // sqlite_error "open SQLite connection". A failed open leaves no handle.
  static Result<SqliteConnection> open_unconfigured_with_access(const SqliteConfig& config,
                                                                bool exact_revision);
  // Refuses a NUL byte in the database name, then in the VFS name, each with
  // its own contract_violation. Needs no SQLite: callers check a
  // configuration with it before they start any thread.
  static Result<void> check_names(const SqliteConfig& config);
  static Result<SqliteConnection> open_unconfigured(const SqliteConfig& config);
  // As above, then the profile pragmas of "wal-exclusive-v1" (`wal`) or
  // "rollback-v1", their read-backs (contract_violation naming the setting
  // when one differs in value or value kind), and then
  // the authorizer and the commit and rollback hooks. `exact_revision`
  // refuses every main-database write (read_only_revision).
  static Result<SqliteConnection> open_with_access(const SqliteConfig& config, bool wal,
                                                   bool exact_revision);
  static Result<SqliteConnection> open(const SqliteConfig& config, bool wal);
  static Result<SqliteConnection> open_read_only(const SqliteConfig& config, bool wal);
  // The profile pragmas and read-backs of `open_with_access` on a connection
  // opened unconfigured, each recorded first, with `parameters` as its
  // encoded bindings, into the open transaction of `capture` (the bootstrap
  // of a new database, so that they enter its first local commit). The
  // first failure, recording's included; nothing run before it is undone.
  // Installs neither the authorizer nor the hooks. Unguarded.
  Result<void> configure_with(bool wal, TransactionCapture& capture,
                              std::span<const std::uint8_t> parameters);
  // Records `sql` with `parameters` into the open transaction of `capture`
  // (its refusal is returned and nothing runs), then runs it as
  // `execute_prepared` does with no bindings. No guard, no statement policy.
  Result<SqliteRows> configuration_statement(std::string_view sql, TransactionCapture& capture,
                                             std::span<const std::uint8_t> parameters);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // The owner thread's process-unique identity.
  platform::ThreadIdentity owner_thread() const noexcept { return owner_thread_; }
  bool is_open() const noexcept { return db_ != nullptr; }
  // The raw handle, for code on the owner thread that drives SQLite itself
  // (captured execution); null once closed.
  sqlite3* handle() const noexcept { return db_; }

  // Guarded. Above 2,147,483,647 ms: contract_violation, before SQLite is
  // called. The library never
  // retries a busy statement; waiting is SQLite's busy handler.
  Result<void> set_busy_timeout(std::uint32_t milliseconds);
  // Guarded. Lets SQLite keep up to `kib` KiB of this connection's pages in
  // memory. SQLite checks the cache against the WAL at every read
  // transaction and drops it when anything was committed, so this changes
  // memory and time only.
  Result<void> set_page_cache_kib(std::uint32_t kib);
  // Guarded. Whether SQLite is outside autocommit mode.
  Result<bool> in_transaction();
  // The same without the guard, for code already running on the owner
  // thread (captured execution, the owner's own bookkeeping): none once
  // closed.
  std::optional<bool> in_transaction_unguarded() const noexcept;
  // Guarded. A TRUNCATE checkpoint of every attached database; refused
  // inside a transaction (`sql::checkpoint_in_transaction`).
  // `Handler` waits for other connections' locks as the busy timeout says;
  // `Never` gives up at the first one (SQLITE_BUSY) and leaves the busy
  // timeout as it was.
  enum class LockWaits : std::uint8_t { Handler, Never };
  Result<CheckpointCounts> checkpoint_truncate(LockWaits waits = LockWaits::Handler);
  // The rendered statements of the recorded connection settings, in the
  // order they were last set.
  std::vector<std::string> settings() const;

  // Owner thread only (contract_violation otherwise); a closed connection
  // closes again with success. With a statement unfinished:
  // contract_violation, and nothing changes. Inside a transaction it rolls back first; the handle is
  // closed even when that ROLLBACK fails, and the ROLLBACK's error is
  // returned. When SQLite refuses to close, the connection stays open with
  // authorizer and hooks removed.
  Result<void> close();
  // Makes the next `close` leave a WAL database's log as it is, without
  // the checkpoint SQLite runs when the last connection closes: for a
  // closer that discards the log and its view itself. Harmless otherwise.
  void skip_closing_checkpoint() noexcept;

  // --- Statements (owner thread).

  // Exactly one statement, prepared under the library's authorizer:
  // contract_violation for a NUL byte, a text above 2,147,483,647 bytes,
  // no statement or more than one; the authorizer's own refusal in place of
  // SQLite's "not authorized"; else sqlite_error "prepare SQLite
  // statement". Settles the statement's connection settings and context
  // note. Unguarded.
  Result<PreparedStatement> prepare_one(std::string_view sql);
  // Binds positional or named values; invalid_argument when they do not
  // match the statement's parameters. Texts and blobs are bound in place
  // (SQLITE_STATIC): they must outlive the statement.
  static Result<void> bind(sqlite3* handle, sqlite3_stmt* statement,
                           const SqliteBindings& bindings);
  static Result<void> bind_value(sqlite3* handle, sqlite3_stmt* statement, std::uint64_t index,
                                 const SqliteValue& value);

  // Guarded. Runs one statement to its end and returns every row. The
  // error reported, in order of precedence: the statement's cleanup failure,
  // a failure raised inside a hook during it, the statement's own failure.
  // `last_insert` is set after an INSERT that wrote a new rowid.
  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings);
  // `execute` with a check between binding and the first step; see
  // `BoundStatementCheck`. With `encoded`, the rows are encoded into it as
  // SQLite steps (begun afresh here) and the result holds only the column
  // names.
  Result<SqliteRows> execute_observed(std::string_view sql, const SqliteBindings& bindings,
                                      BoundStatementCheck* check,
                                      RowsEncoder* encoded = nullptr);
  // `execute` without the guard, the statement policy and the per-statement
  // resets: the core that runs the library's own configuration statements.
  Result<SqliteRows> execute_prepared(std::string_view sql, const SqliteBindings& bindings);
  // Runs the calls between BEGIN {mode} and COMMIT; a failing call rolls
  // back and returns its error. Refused inside a transaction.
  Result<SqliteRows> transact(std::span<const StatementCall> calls, TransactionMode mode);
  // Guarded. The rowid the last successful statement inserted, if any.
  Result<std::optional<std::int64_t>> last_insert();
  // Whether `change_counts` may stand in for running a query of
  // `total_changes()` or `changes(), total_changes()`: on the owner thread,
  // inside a transaction (whose
  // read of the schema is done, so the queries touch no page), and with no
  // application authorizer (which could refuse them).
  bool answers_change_counts() const noexcept;
  // The same between transactions: the queries name no table, so SQLite
  // would run them without opening a transaction, and their only reads
  // would be a schema load the next statement makes anyway.
  bool answers_change_counts_between_transactions() const noexcept;
  // SQLite's counts, leaving the connection as running either query to its
  // end leaves it: a statement's resets, then the observation of a
  // read-only statement stepped to its end. Only when
  // `answers_change_counts`.
  ChangeCounts change_counts();
  // SQLite's counts as they stand, touching nothing else: what the two
  // queries would read right after a statement, without running them.
  ChangeCounts current_change_counts() const noexcept;

  // Guarded. A cursor over a read-only or EXPLAIN statement
  // (contract_violation otherwise); nothing is stepped.
  Result<SqliteReadCursor> open_read_cursor(std::string_view sql, SqliteBindings bindings);
  // Guarded. Up to `max` rows (at least 1). A finished cursor fails with
  // storage_unavailable; a row that cannot be
  // read fails and leaves the cursor open; a step failure finishes it.
  Result<SqliteCursorBatch> read_cursor_batch(SqliteReadCursor& cursor, std::uint64_t max);
  // The same batch handed row by row to `sink`, with the same failures: a
  // failure means the rows the sink took are not a batch.
  Result<SqliteCursorFill> read_cursor_into(SqliteReadCursor& cursor, std::uint64_t max,
                                            SqliteRowSink& sink);
  // Guarded. Registers the row function (`kSqliteRowFunction`) on this
  // connection. A cursor read into a sink may then select its rows through
  // it instead of returning them: "SELECT 1 FROM t WHERE ... AND
  // tessoradb_scan_row(a, b)" hands each matching row's arguments to the
  // sink from inside SQLite's own loop, one step per batch instead of one
  // per row. Only the library's own statements may call it.
  Result<void> enable_row_function();

  // --- Classification (statement policy and descriptions).

  // contract_violation for a statement whose first keyword is VACUUM: the
  // profile keeps one main database file that only captured pages change.
  static Result<void> ensure_statement_allowed(std::string_view sql);
  // Guarded. Prepares the statement (under the authorizer) without running
  // it; the column names only when asked for.
  Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_description(std::string_view sql,
                                                                           bool with_column_names);
  Result<SqliteStatementInfo> statement_info(std::string_view sql);
  Result<bool> statement_readonly(std::string_view sql);
  Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_metadata(std::string_view sql);
  // The EXPLAIN QUERY PLAN detail texts for the statement bound with these
  // values; any failure gives the empty list. Unguarded (captured execution
  // has checked the owner).
  std::vector<std::string> query_plan_details(std::string_view sql,
                                              const SqliteBindings& bindings) noexcept;
  // `query_plan_details` of `statement`, the statement of `sql` just bound
  // with `bindings` between binding and stepping. A statement the cache
  // handed out answers with the details found when it last ran, unless
  // SQLite has compiled it again since or plans by its bound values (a
  // bound LIKE pattern); those are found afresh. The details are the same
  // either way, without compiling the text once more for every run.
  std::vector<std::string> bound_statement_plan(std::string_view sql,
                                                const SqliteBindings& bindings,
                                                sqlite3_stmt* statement) noexcept;

  // --- Authorizer and connection context.

  // Guarded. Replaces the application authorizer (an empty one removes it);
  // the library's rules stay.
  Result<void> set_authorizer(SqliteAuthorizer authorizer);
  // Guarded. The PRAGMA the statement's first statement invokes, learned
  // from the authorizer without running anything.
  Result<std::optional<StatementPragma>> statement_pragma(std::string_view sql);
  // Accepts (the prepare succeeded) or drops the settings and context note
  // recorded while the last statement was prepared.
  void settle_context_effects(bool accepted);
  // Whether the last statement attempted a context change or brought the
  // temp database into being; clears the attempt.
  bool take_context_change_attempted() noexcept;
  // Guarded. Enters initializer mode (contract_violation when already in
  // it): main-database mutations are refused and no note of context a
  // replay cannot reproduce is made.
  Result<void> begin_initializer();
  // Leaves initializer mode; the session runtime calls it once the
  // initializer and its clean-up are done.
  void end_initializer() noexcept;
  // Guarded. Whether SQLite opened the main database read-only.
  Result<bool> main_database_read_only();

  // Connection context replay cannot reproduce; set once, never cleared.
  const std::optional<std::string>& context_note() const noexcept { return context_note_; }
  // Sets the note when none is present yet.
  void note_context(std::string text);

  // --- Hooks and observation.

  // Guarded. Replace the application hook (an empty one removes it) and
  // clear a pending hook failure.
  Result<void> set_commit_hook(SqliteCommitHook hook);
  Result<void> set_rollback_hook(SqliteRollbackHook hook);
  void clear_hook_failure() noexcept;
  // Ends an observed statement: finalizes it (a failure that only repeats
  // the step's failure is dropped; another one is the "cleanup" uncertainty
  // and the error) and notes a transaction state that changed meanwhile.
  Result<void> finish_observed(PreparedStatement&& statement);

  // The hook flags and observers; captured execution shares the observers
  // with its capture and sets the rollback-only flag, the session runtime
  // sets the replay guard.
  HookState& hooks() noexcept { return *hooks_; }
  const HookObserver& rollback_observer() const noexcept { return hooks_->rollback_observer; }
  const HookObserver& commit_observer() const noexcept { return hooks_->commit_observer; }
  void set_replay_guard(bool armed) noexcept { hooks_->replay_guard = armed; }
  void set_rollback_only(bool rollback_only) noexcept { hooks_->rollback_only = rollback_only; }
  bool guard_rejected() const noexcept { return hooks_->guard_rejected; }
  // Set while the session runtime replays a statement of a recipe without
  // outcomes.
  bool legacy_replay() const noexcept { return legacy_replay_; }
  void set_legacy_replay(bool replaying) noexcept { legacy_replay_ = replaying; }

  // The current statement: what SQLite reported, what stays uncertain,
  // whether it was bound and stepped, and whether it is read-only.
  const ExecutionObservation& observation() const noexcept { return observation_; }
  ExecutionUncertainty& uncertainty() noexcept { return uncertainty_; }
  const ExecutionUncertainty& uncertainty() const noexcept { return uncertainty_; }
  bool bound() const noexcept { return bound_; }
  bool stepped() const noexcept { return stepped_; }
  std::optional<bool> current_readonly() const noexcept { return current_readonly_; }

 private:
  SqliteConnection(sqlite3* db, bool exact_revision);

  Result<void> guard() const;
  Result<void> owner_check() const;
  // Steps `cursor` up to `max` rows, handing each to `take_row` (which may
  // fail the batch, or answer false to end it after that row); finishes the
  // statement at its end or on a failure.
  template <class TakeRow>
  Result<SqliteCursorFill> step_cursor(SqliteReadCursor& cursor, std::uint64_t max,
                                       TakeRow&& take_row);
  // The busy timeout in force, in milliseconds (0: no busy handler).
  Result<int> busy_timeout();
  // Prepare, bind, step to the end, finish: the statement's rows or the
  // error that takes precedence.
  Result<SqliteRows> run_statement(std::string_view sql, const SqliteBindings& bindings,
                                   BoundStatementCheck* check, RowsEncoder* encoded);
  // The resets before an executed statement; the first is also all a
  // description resets. `probe_temp` asks SQLite whether the temp database
  // exists, for the authorizer of a statement about to be prepared or
  // stepped; a stand-in for a statement that runs nothing need not ask.
  void reset_described_statement(bool probe_temp = true);
  void reset_statement_state(bool probe_temp = true);
  void observe(int result, ExecutionPhase phase, bool step_entered);
  Result<SqliteRows> fail_statement(PreparedStatement&& statement, TessoraDbRuntimeError error);
  // The statement cache (see above). `take_kept` hands out the kept
  // statement for `sql`, as `prepare_one` would have prepared it, or none;
  // `keep` resets a statement that ran to its end and keeps it, or returns
  // it when it cannot be kept.
  std::optional<PreparedStatement> take_kept(std::string_view sql);
  std::optional<PreparedStatement> keep(std::string_view sql, PreparedStatement&& statement,
                                        std::optional<WriteTarget>&& target);
  void clear_kept() noexcept;
  // Other connections' commits to the main database (see
  // foreign_commits.hpp); none when its VFS cannot tell.
  std::optional<std::uint64_t> foreign_commits() noexcept;
  // The transaction-state half of `finish_observed`.
  void note_transaction_change();
  Result<void> configure(bool wal);
  // The profile statements and read-backs, recorded into `capture` when one
  // is given.
  Result<void> apply_profile(bool wal, TransactionCapture* capture,
                             std::span<const std::uint8_t> parameters);
  Result<SqliteRows> run_configuration(std::string_view sql, TransactionCapture* capture,
                                       std::span<const std::uint8_t> parameters);
  void release_callbacks() noexcept;
  // `query_plan_details`, none when the statement cannot be planned.
  std::optional<std::vector<std::string>> plan_of(std::string_view sql,
                                                  const SqliteBindings& bindings);

  sqlite3* db_ = nullptr;
  platform::ThreadIdentity owner_thread_ = 0;
  // Fixed addresses: SQLite holds them as callback contexts.
  std::unique_ptr<AuthorizerState> authorizer_;
  std::unique_ptr<HookState> hooks_;
  std::unique_ptr<UpdateHookState> update_hooks_;
  // The row function's batch, shared with SQLite's registration of it.
  std::shared_ptr<RowFunctionBatch> row_function_;
  ExecutionUncertainty uncertainty_;
  std::optional<std::string> context_note_;
  std::optional<std::int64_t> last_insert_;
  ExecutionObservation observation_;
  bool bound_ = false;
  bool stepped_ = false;
  bool legacy_replay_ = false;
  std::optional<bool> current_readonly_;
  // Query plan details found for a statement, with SQLite's count of the
  // times it had compiled the statement again by then.
  struct KnownPlan {
    int recompiled = 0;
    std::vector<std::string> details;
  };
  struct KeptStatement {
    std::string sql;
    PreparedStatement statement;
    std::optional<WriteTarget> write_target;
    std::optional<KnownPlan> plan;
  };
  // The plan of the statement in hand: taken from its cache entry, and kept
  // with it again.
  std::optional<KnownPlan> plan_in_hand_;
  // Oldest first; at most kKeptStatements.
  std::vector<KeptStatement> kept_;
  // Set while the kept statements were kept outside a transaction: the
  // other connections' commits they were compiled after.
  std::optional<std::uint64_t> kept_foreign_commits_;
  // The text of the statement last taken from `kept_`.
  std::string recycled_sql_;
  // Set while the newest of `kept_` is taken and its entry, emptied of the
  // statement alone, waits for `keep`; the next take drops it otherwise.
  bool taken_in_place_ = false;
};

}  // namespace tessoradb::runtime
