// Opening a connection with its engine profile, the small operations on an
// open connection, and closing it.
#include <sqlite3.h>

#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/capture/sqlite_library.hpp"
#include "runtime/capture/transaction_capture.hpp"
#include "runtime/sql/sql_errors.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/domain/value_limits.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime {

namespace {

// NOMUTEX leaves the handle without SQLite's own locking, so calls on it must stay on one thread;
// owner_check enforces that.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
// 0x2 for read-write, 0x4 for create and 0x8000 for no mutex add up to 0x8006.
static_assert(kOpenFlags == 0x8006);

// SQLite takes names as C strings, so "a\0b" would silently open "a".
bool holds_nul(std::string_view text) noexcept {
  return std::memchr(text.data(), '\0', text.size()) != nullptr;
}

struct ReadBack {
  std::string_view pragma;
  SqliteValue expected;
};

}  // namespace

// The states live on the heap because SQLite is given their addresses as callback contexts. Moving
// the connection moves the pointers and leaves those addresses valid.
SqliteConnection::SqliteConnection(sqlite3* db, bool exact_revision)
    : db_(db),
      owner_thread_(platform::current_thread_identity()),
      authorizer_(std::make_unique<AuthorizerState>(exact_revision)),
      hooks_(std::make_unique<HookState>()),
      update_hooks_(std::make_unique<UpdateHookState>()) {
  authorizer_->handle = db;
}

// The source keeps a null handle, so its destructor has nothing to close. Its state pointers are
// null afterwards too, which is why settings() tests authorizer_ first. The owner thread is
// copied: a move does not hand the connection to another thread.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      owner_thread_(other.owner_thread_),
      authorizer_(std::move(other.authorizer_)),
      hooks_(std::move(other.hooks_)),
      update_hooks_(std::move(other.update_hooks_)),
      row_function_(std::move(other.row_function_)),
      uncertainty_(std::move(other.uncertainty_)),
      context_note_(std::move(other.context_note_)),
      last_insert_(other.last_insert_),
      observation_(other.observation_),
      bound_(other.bound_),
      stepped_(other.stepped_),
      legacy_replay_(other.legacy_replay_),
      current_readonly_(other.current_readonly_),
      kept_(std::move(other.kept_)),
      taken_in_place_(std::exchange(other.taken_in_place_, false)) {}

SqliteConnection::~SqliteConnection() {
  // On a foreign thread the NOMUTEX handle must not be touched at all: it
  // stays open. A close refused on the owner thread (a statement is still
  // unfinished) leaves it open as well, for the statement to end.
  if (db_ != nullptr && platform::current_thread_identity() != owner_thread_) {
    // Finalizing a kept statement would touch the handle, so they are abandoned instead.
    for (KeptStatement& kept : kept_) kept.statement.abandon();
    return;
  }
  // close() can also fail with the handle already gone, when only the rollback went wrong. The
  // test of db_ after it covers that case.
  if (db_ == nullptr) return;
  // Whatever SQLite still does with a handle it refused to close must not
  // reach the states freed with this object.
  if (!close() && db_ != nullptr) release_callbacks();
}

// Passes a closed connection, which lets close() succeed when called again on the owner thread.
Result<void> SqliteConnection::owner_check() const {
  if (platform::current_thread_identity() != owner_thread_) {
    return std::unexpected(sql::accessed_off_owner());
  }
  return {};
}

Result<void> SqliteConnection::guard() const {
  // The thread is checked first, so another thread gets its error before db_ is read.
  if (auto owner = owner_check(); !owner) return owner;
  if (db_ == nullptr) return fail(ErrorKind::StorageUnavailable, "SQLite connection is closed");
  return {};
}

Result<void> SqliteConnection::check_names(const SqliteConfig& config) {
  if (holds_nul(config.path)) {
    return fail(ErrorKind::ContractViolation,
                "SQLite database name must not contain an embedded NUL byte");
  }
  if (config.vfs && holds_nul(*config.vfs)) {
    return fail(ErrorKind::ContractViolation,
                "SQLite VFS name must not contain an embedded NUL byte");
  }
  return {};
}

// Opens the handle and turns on extended codes, but applies no profile and installs no authorizer
// or hooks.
Result<SqliteConnection> SqliteConnection::open_unconfigured_with_access(const SqliteConfig& config,
                                                                         bool exact_revision) {
  if (auto named = check_names(config); !named) return fail(std::move(named.error()));
  if (auto ready = initialize_sqlite_library(); !ready) return fail(std::move(ready.error()));
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(config.path.c_str(), &db, kOpenFlags,
                                     config.vfs ? config.vfs->c_str() : nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the handle holds the message.
    // The error is therefore built before the handle is closed; only running out of memory leaves
    // it null.
    TessoraDbRuntimeError error = sqlite_failure(db, "open SQLite connection", opened);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  // From here the object owns the handle, so the early return below closes it through the
  // destructor.
  SqliteConnection connection(db, exact_revision);
  // Values are refused against this limit before they reach the bind.
  assert(static_cast<std::uint64_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)) ==
         kSqliteMaxValueBytes);
  // The comparison of extended codes in finish_observed depends on this setting.
  if (const int extended = sqlite3_extended_result_codes(db, 1); extended != SQLITE_OK) {
    return fail(sqlite_failure(db, "enable extended SQLite errors", extended));
  }
  return connection;
}

Result<SqliteConnection> SqliteConnection::open_unconfigured(const SqliteConfig& config) {
  return open_unconfigured_with_access(config, false);
}

Result<SqliteConnection> SqliteConnection::open_with_access(const SqliteConfig& config, bool wal,
                                                            bool exact_revision) {
  Result<SqliteConnection> connection = open_unconfigured_with_access(config, exact_revision);
  if (!connection) return connection;
  // A failure releases the half-built connection, which closes its handle.
  if (auto configured = connection->configure(wal); !configured) {
    return fail(std::move(configured.error()));
  }
  return connection;
}

Result<SqliteConnection> SqliteConnection::open(const SqliteConfig& config, bool wal) {
  return open_with_access(config, wal, false);
}

// Differs from open() in the exact-revision flag alone. SQLite still opens the file read-write and
// creates it if absent; it is the authorizer that refuses writes to the main database.
Result<SqliteConnection> SqliteConnection::open_read_only(const SqliteConfig& config, bool wal) {
  return open_with_access(config, wal, true);
}

// The profile runs first, then the callbacks are installed, so the profile's own statements meet
// neither the authorizer nor the hooks.
Result<void> SqliteConnection::configure(bool wal) {
  if (auto applied = apply_profile(wal, nullptr, {}); !applied) return applied;
  // Only now: the authorizer refuses the library-owned pragmas run above.
  if (const int installed = sqlite3_set_authorizer(db_, authorize, authorizer_.get());
      installed != SQLITE_OK) {
    return fail(sqlite_failure(db_, "install SQLite authorizer", installed));
  }
  sqlite3_commit_hook(db_, commit_hook, hooks_.get());
  sqlite3_rollback_hook(db_, rollback_hook, hooks_.get());
  return {};
}

// Applies the same profile while recording each statement in the capture. Unlike configure(), it
// installs no callbacks.
Result<void> SqliteConnection::configure_with(bool wal, TransactionCapture& capture,
                                              std::span<const std::uint8_t> parameters) {
  return apply_profile(wal, &capture, parameters);
}

Result<SqliteRows> SqliteConnection::configuration_statement(
    std::string_view sql, TransactionCapture& capture, std::span<const std::uint8_t> parameters) {
  Statement statement{std::string(sql),
                      std::vector<std::uint8_t>(parameters.begin(), parameters.end())};
  // Recorded before it runs, so a statement the capture refuses is not executed. The parameter
  // bytes go into the record alone; the execution binds nothing.
  if (auto recorded = capture.record(std::move(statement)); !recorded) {
    return fail(std::move(recorded.error()));
  }
  return execute_prepared(sql, SqliteBindings());
}

Result<SqliteRows> SqliteConnection::run_configuration(std::string_view sql,
                                                       TransactionCapture* capture,
                                                       std::span<const std::uint8_t> parameters) {
  if (capture) return configuration_statement(sql, *capture, parameters);
  return execute_prepared(sql, SqliteBindings());
}

Result<void> SqliteConnection::apply_profile(bool wal, TransactionCapture* capture,
                                             std::span<const std::uint8_t> parameters) {
  // The order matters: the page size must be set before the WAL exists.
  std::vector<std::string_view> statements = {
      "PRAGMA page_size=65536", wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
      "PRAGMA locking_mode=NORMAL"};
  // Zero turns automatic checkpoints off, so commits no longer copy the WAL back; that is left to
  // explicit checkpoints such as checkpoint_truncate, or to the close.
  if (wal) statements.push_back("PRAGMA wal_autocheckpoint=0");
  statements.push_back("PRAGMA synchronous=FULL");
  statements.push_back("PRAGMA mmap_size=0");
  for (std::string_view statement : statements) {
    if (auto ran = run_configuration(statement, capture, parameters); !ran) {
      return fail(std::move(ran.error()));
    }
  }

  // Expected values are in the form SQLite reports, not the form they were set in:
  // synchronous=FULL reads back as the integer 2 and journal_mode as lower-case text.
  std::vector<ReadBack> read_backs = {
      {"page_size", SqliteValue::integer(65536)},
      {"journal_mode", SqliteValue::text(wal ? "wal" : "delete")},
      {"locking_mode", SqliteValue::text("normal")},
      {"synchronous", SqliteValue::integer(2)},
      {"mmap_size", SqliteValue::integer(0)},
  };
  if (wal) read_backs.push_back({"wal_autocheckpoint", SqliteValue::integer(0)});
  for (const ReadBack& read_back : read_backs) {
    Result<SqliteRows> read =
        run_configuration(format_message("PRAGMA {}", read_back.pragma), capture, parameters);
    if (!read) return fail(std::move(read.error()));
    // Same value kind and content: "WAL" is not "wal", 2 is not "2".
    if (read->rows.size() != 1 || read->rows[0].size() != 1 ||
        read->rows[0][0] != read_back.expected) {
      return fail(ErrorKind::ContractViolation, "SQLite refused the required {} setting",
                  read_back.pragma);
    }
  }
  return {};
}

Result<void> SqliteConnection::set_busy_timeout(std::uint32_t milliseconds) {
  if (auto guarded = guard(); !guarded) return guarded;
  // SQLite takes a signed int, so a value above 2147483647 would turn negative, which SQLite
  // treats as no waiting. Zero is accepted and also turns waiting off.
  if (milliseconds > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return fail(ErrorKind::ContractViolation, "SQLite busy timeout is out of range");
  }
  if (const int result = sqlite3_busy_timeout(db_, static_cast<int>(milliseconds));
      result != SQLITE_OK) {
    return fail(sqlite_failure(db_, "configure busy timeout", result));
  }
  return {};
}

Result<void> SqliteConnection::set_page_cache_kib(std::uint32_t kib) {
  if (auto guarded = guard(); !guarded) return guarded;
  // The library's own setting, not a statement of the host's: no authorizer
  // sees it, and it touches no file.
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  // A negative cache_size counts KiB and a positive one counts pages: 2048 gives "-2048", about 2
  // MiB, whatever the page size.
  const std::string pragma = format_message("PRAGMA cache_size=-{}", kib);
  const int result = sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr);
  // Put back before the result is examined, so the failure return does not leave the connection
  // without its authorizer.
  if (authorizer_) sqlite3_set_authorizer(db_, authorize, authorizer_.get());
  if (result != SQLITE_OK) return fail(sqlite_failure(db_, "configure SQLite page cache", result));
  return {};
}

Result<bool> SqliteConnection::in_transaction() {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  return sqlite3_get_autocommit(db_) == 0;
}

// For callers that cannot handle an error: a closed connection gives none. The thread is not
// checked, so the call must already be on the owner thread.
std::optional<bool> SqliteConnection::in_transaction_unguarded() const noexcept {
  if (db_ == nullptr) return std::nullopt;
  return sqlite3_get_autocommit(db_) == 0;
}

// Makes no guard() call of its own. The caller must have checked the thread and the open handle,
// as checkpoint_truncate does through in_transaction().
Result<int> SqliteConnection::busy_timeout() {
  // The library's own question, not a statement of the host's: no
  // authorizer (the host's included) sees it. It reads a connection field
  // and touches no file.
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &statement, nullptr);
  int milliseconds = 0;
  if (result == SQLITE_OK) {
    result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
      milliseconds = sqlite3_column_int(statement, 0);
      // A row is the success case and is mapped to SQLITE_OK, so that the check below sees only
      // failures. A step that ended without a row would stay SQLITE_DONE and be reported.
      result = SQLITE_OK;
    }
  }
  // Finalizing null does nothing, so this also serves a failed prepare.
  sqlite3_finalize(statement);
  if (authorizer_) sqlite3_set_authorizer(db_, authorize, authorizer_.get());
  if (result != SQLITE_OK) return fail(sqlite_failure(db_, "read SQLite busy timeout", result));
  return milliseconds;
}

// Copies the WAL into the database and truncates it to zero bytes. An open transaction is refused
// first. With LockWaits::Never, the connection's busy timeout is suspended for the duration of the
// call.
Result<CheckpointCounts> SqliteConnection::checkpoint_truncate(LockWaits waits) {
  Result<bool> open_transaction = in_transaction();
  if (!open_transaction) return fail(std::move(open_transaction.error()));
  if (*open_transaction) {
    return fail(sql::checkpoint_in_transaction());
  }
  int restored_timeout = 0;
  if (waits == LockWaits::Never) {
    Result<int> timeout = busy_timeout();
    if (!timeout) return fail(std::move(timeout.error()));
    restored_timeout = *timeout;
    // Without a busy handler, a lock held elsewhere ends the call at once with SQLITE_BUSY. The
    // timeout has to be read beforehand, since removing the handler also forgets it. A timeout of
    // 5000 is removed here and set to 5000 again below; a timeout of 0 skips both steps.
    if (restored_timeout > 0) sqlite3_busy_handler(db_, nullptr, nullptr);
  }
  int log_frames = 0;
  int checkpointed_frames = 0;
  // A null schema checkpoints every attached database.
  const int result = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                               &log_frames, &checkpointed_frames);
  // Restored before the result is checked, so a failed checkpoint keeps the caller's timeout too.
  if (restored_timeout > 0) sqlite3_busy_timeout(db_, restored_timeout);
  if (result != SQLITE_OK) {
    return fail(sqlite_failure(db_, "truncate SQLite WAL checkpoint", result));
  }
  return CheckpointCounts{log_frames, checkpointed_frames};
}

// The statements come out in the order the settings were last made, which is the order to replay
// them in.
std::vector<std::string> SqliteConnection::settings() const {
  std::vector<std::string> rendered;
  if (!authorizer_) return rendered;
  rendered.reserve(authorizer_->settings.size());
  for (const ConnectionSettingEntry& entry : authorizer_->settings) {
    rendered.push_back(entry.statement);
  }
  return rendered;
}

// Detaches the callbacks whose contexts are the connection's heap states. The caller must make
// sure db_ is not null.
void SqliteConnection::release_callbacks() noexcept {
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  sqlite3_commit_hook(db_, nullptr, nullptr);
  sqlite3_rollback_hook(db_, nullptr, nullptr);
  sqlite3_update_hook(db_, nullptr, nullptr);
  sqlite3_preupdate_hook(db_, nullptr, nullptr);
}

// Closing the last connection to a WAL database normally checkpoints it and deletes the WAL. This
// switch leaves the WAL in place for whoever opens the database next.
void SqliteConnection::skip_closing_checkpoint() noexcept {
  if (db_ != nullptr) (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Ends the kept statements, rolls back an open transaction, detaches the callbacks and then closes
// the handle. Unfinished statements stop it before the rollback, and the connection stays open. A
// second call on a closed connection succeeds.
Result<void> SqliteConnection::close() {
  if (auto owner = owner_check(); !owner) return owner;
  if (db_ == nullptr) return {};
  // Kept statements would count as unfinished in the check below, so they go first.
  clear_kept();
  // sqlite3_close_v2 would leave a zombie handle that still holds its VFS
  // files and closes them later, possibly after the VFS is gone.
  if (sqlite3_next_stmt(db_, nullptr) != nullptr) {
    return fail(ErrorKind::ContractViolation, "SQLite connection has unfinished statements");
  }
  Result<bool> open_transaction = in_transaction();
  if (!open_transaction) return fail(std::move(open_transaction.error()));
  std::optional<TessoraDbRuntimeError> rollback_failure;
  if (*open_transaction) {
    // Rolled back explicitly while the hooks are still attached, because SQLite does not call the
    // rollback hook for a transaction that closing ends. A failure is held back so that the handle
    // still gets closed.
    if (Result<SqliteRows> rolled_back = execute("ROLLBACK", SqliteBindings()); !rolled_back) {
      rollback_failure = std::move(rolled_back.error());
    }
  }
  // Detached before the close, so that nothing SQLite does while closing reaches the application's
  // functions.
  release_callbacks();
  if (const int closed = sqlite3_close_v2(db_); closed != SQLITE_OK) {
    return fail(sqlite_failure(db_, "close SQLite connection", closed));
  }
  db_ = nullptr;
  authorizer_->handle = nullptr;
  last_insert_.reset();
  // Dropping the functions releases whatever they captured now, rather than when the connection
  // object is destroyed.
  authorizer_->application_authorizer = nullptr;
  hooks_->application_commit_hook = nullptr;
  hooks_->application_rollback_hook = nullptr;
  hooks_->pending_failure.reset();
  // The handle is already closed at this point, so this error reports the lost rollback and is no
  // reason to call close() again.
  if (rollback_failure) return fail(std::move(*rollback_failure));
  return {};
}

}  // namespace tessoradb::runtime
