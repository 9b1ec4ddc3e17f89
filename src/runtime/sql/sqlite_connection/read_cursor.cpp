// Read cursors: a read-only statement stepped in batches.
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/sql/sql_errors.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime {

namespace {

// The session runtime asks for at most this many rows at once; a larger
// request grows the batch as rows arrive instead of reserving up front.
constexpr std::uint64_t kReservedBatchRows = 65'536;

// The bindings of a statement abandoned off its owner thread: SQLite still
// reads them in place and nobody here sees the statement end, so they are
// kept for the rest of the process.
void park_abandoned_bindings(std::unique_ptr<SqliteBindings> bindings) noexcept {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<SqliteBindings>> parked;
  try {
    const std::lock_guard lock(mutex);
    parked.push_back(std::move(bindings));
  } catch (...) {
    (void)bindings.release();
  }
}

}  // namespace

SqliteReadCursor::SqliteReadCursor(SqliteReadCursor&& other) noexcept
    : owner_(other.owner_),
      statement_(std::exchange(other.statement_, std::nullopt)),
      bindings_(std::move(other.bindings_)) {}

SqliteReadCursor& SqliteReadCursor::operator=(SqliteReadCursor&& other) noexcept {
  if (this != &other) {
    release_statement();
    owner_ = other.owner_;
    statement_ = std::exchange(other.statement_, std::nullopt);
    bindings_ = std::move(other.bindings_);
  }
  return *this;
}

SqliteReadCursor::~SqliteReadCursor() {
  release_statement();
}

void SqliteReadCursor::release_statement() noexcept {
  if (!statement_) return;
  // Off the owner thread the NOMUTEX handle must not be touched: the
  // statement stays unfinished (and its bindings stay alive with it).
  if (platform::current_thread_identity() != owner_) {
    statement_->abandon();
    park_abandoned_bindings(std::move(bindings_));
  }
  statement_.reset();
}

Result<void> SqliteReadCursor::finish() {
  if (!statement_) {
    bindings_.reset();
    return {};
  }
  if (platform::current_thread_identity() != owner_) {
    return std::unexpected(sql::accessed_off_owner());
  }
  PreparedStatement statement = std::move(*statement_);
  statement_.reset();
  Result<void> finished = std::move(statement).finish();
  bindings_.reset();
  return finished;
}

Result<SqliteReadCursor> SqliteConnection::open_read_cursor(std::string_view sql,
                                                            SqliteBindings bindings) {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  if (auto allowed = ensure_statement_allowed(sql); !allowed) {
    return fail(std::move(allowed.error()));
  }
  Result<PreparedStatement> prepared = prepare_one(sql);
  if (!prepared) return fail(std::move(prepared.error()));
  if (sqlite3_stmt_readonly(prepared->get()) == 0 && sqlite3_stmt_isexplain(prepared->get()) == 0) {
    return fail(ErrorKind::ContractViolation, "read cursor requires a read-only SQLite statement");
  }
  // The bindings move to the heap first: SQLite will read them in place.
  SqliteReadCursor cursor(owner_thread_, std::make_unique<SqliteBindings>(std::move(bindings)));
  if (auto bound = bind(db_, prepared->get(), *cursor.bindings_); !bound) {
    return fail(std::move(bound.error()));
  }
  cursor.statement_ = std::move(*prepared);
  return cursor;
}

Result<SqliteCursorBatch> SqliteConnection::read_cursor_batch(SqliteReadCursor& cursor,
                                                              std::uint64_t max) {
  SqliteCursorBatch batch;
  batch.rows.reserve(static_cast<std::size_t>(std::min(max, kReservedBatchRows)));
  auto stepped = step_cursor(cursor, max, [&batch](sqlite3_stmt* raw) -> Result<bool> {
    Result<SqliteRow> row = read_row(raw);
    if (!row) return std::unexpected(std::move(row.error()));
    batch.rows.push_back(std::move(*row));
    return true;
  });
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  batch.done = stepped->done;
  return batch;
}

Result<SqliteCursorFill> SqliteConnection::read_cursor_into(SqliteReadCursor& cursor,
                                                            std::uint64_t max,
                                                            SqliteRowSink& sink) {
  std::vector<SqliteValueView> row;
  std::uint64_t index = 0;
  return step_cursor(cursor, max, [&](sqlite3_stmt* raw) -> Result<bool> {
    if (auto read = read_row_views(raw, row); !read) return std::unexpected(std::move(read.error()));
    sink.accept(row, index++);
    return sink.wants_more();
  });
}

template <class TakeRow>
Result<SqliteCursorFill> SqliteConnection::step_cursor(SqliteReadCursor& cursor, std::uint64_t max,
                                                       TakeRow&& take_row) {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  if (max == 0) {
    return fail(ErrorKind::ContractViolation, "read cursor batch size must be positive");
  }
  if (!cursor.statement_) {
    return fail(ErrorKind::StorageUnavailable, "SQLite read cursor is closed");
  }
  clear_hook_failure();
  SqliteCursorFill fill;
  sqlite3_stmt* const raw = cursor.statement_->get();
  while (true) {
    const int stepped = sqlite3_step(raw);
    if (stepped == SQLITE_ROW) {
      Result<bool> taken = take_row(raw);
      if (!taken) return fail(std::move(taken.error()));
      if (++fill.rows == max || !*taken) return fill;
      continue;
    }
    PreparedStatement statement = std::move(*cursor.statement_);
    cursor.statement_.reset();
    if (stepped == SQLITE_DONE) {
      Result<void> finished = std::move(statement).finish();
      cursor.bindings_.reset();
      if (hooks_->pending_failure)
        return fail(*std::exchange(hooks_->pending_failure, std::nullopt));
      if (!finished) return fail(std::move(finished.error()));
      fill.done = true;
      return fill;
    }
    TessoraDbRuntimeError failure = sqlite_failure(db_, "read SQLite cursor", stepped);
    (void)std::move(statement).finish();
    cursor.bindings_.reset();
    if (hooks_->pending_failure) return fail(*std::exchange(hooks_->pending_failure, std::nullopt));
    return fail(std::move(failure));
  }
}

}  // namespace tessoradb::runtime
