// Read cursors: a read-only statement stepped in batches.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/utf8.hpp"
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

// The batch the row function is filling: armed by `read_cursor_into` for
// one read, on the connection's owner thread, which is also the thread
// SQLite calls the function on.
struct RowFunctionBatch {
  SqliteRowSink* sink = nullptr;
  std::uint64_t max = 0;
  std::uint64_t rows = 0;
  std::vector<SqliteValueView> row;
  std::optional<TessoraDbRuntimeError> failure;
};

namespace {

// One argument as the row it stands for would have read it.
Result<SqliteValueView> argument_view(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return SqliteValueView{SqliteValueKind::Integer, sqlite3_value_int64(value), 0, {}};
    case SQLITE_FLOAT:
      return SqliteValueView{SqliteValueKind::Real, 0, sqlite3_value_double(value), {}};
    case SQLITE_NULL: return SqliteValueView{};
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const bool text = sqlite3_value_type(value) == SQLITE_TEXT;
      // The pointer first: a conversion it triggers changes the length.
      const void* data = text ? static_cast<const void*>(sqlite3_value_text(value))
                              : sqlite3_value_blob(value);
      const int length = sqlite3_value_bytes(value);
      if (length < 0) return fail(ErrorKind::InternalFailure, "negative SQLite value length");
      std::string_view bytes;
      if (length > 0) {
        if (data == nullptr) {
          return fail(ErrorKind::InternalFailure,
                      "SQLite returned a null pointer for a nonempty value");
        }
        bytes = std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length));
      }
      if (text && !is_valid_utf8(bytes)) {
        return fail(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
      }
      return SqliteValueView{text ? SqliteValueKind::Text : SqliteValueKind::Blob, 0, 0, bytes};
    }
    default: break;
  }
  return fail(ErrorKind::InternalFailure, "unknown SQLite column type {}",
              sqlite3_value_type(value));
}

// Hands one row to the armed sink; true (a row for the statement to return)
// ends the batch.
void row_function(sqlite3_context* context, int count, sqlite3_value** values) {
  auto& batch = **static_cast<std::shared_ptr<RowFunctionBatch>*>(sqlite3_user_data(context));
  if (batch.sink == nullptr) {
    sqlite3_result_error(context, "the row function runs only for a batch read", -1);
    return;
  }
  batch.row.resize(static_cast<std::size_t>(count));
  for (int at = 0; at < count; ++at) {
    SqliteValueView& slot = batch.row[static_cast<std::size_t>(at)];
    // Numbers and nulls cannot fail: read without the general path's checks.
    switch (sqlite3_value_type(values[at])) {
      case SQLITE_INTEGER:
        slot = SqliteValueView{SqliteValueKind::Integer, sqlite3_value_int64(values[at]), 0, {}};
        continue;
      case SQLITE_FLOAT:
        slot = SqliteValueView{SqliteValueKind::Real, 0, sqlite3_value_double(values[at]), {}};
        continue;
      case SQLITE_NULL: slot = SqliteValueView{}; continue;
      default: break;
    }
    auto view = argument_view(values[at]);
    if (!view) {
      batch.failure = std::move(view.error());
      sqlite3_result_error(context, batch.failure->message().c_str(), -1);
      return;
    }
    slot = *view;
  }
  batch.sink->accept(batch.row, batch.rows++);
  sqlite3_result_int(context, batch.rows == batch.max || !batch.sink->wants_more() ? 1 : 0);
}

void drop_row_function(void* registration) {
  delete static_cast<std::shared_ptr<RowFunctionBatch>*>(registration);
}

}  // namespace

Result<void> SqliteConnection::enable_row_function() {
  if (auto guarded = guard(); !guarded) return guarded;
  auto batch = std::make_shared<RowFunctionBatch>();
  const std::string name(kSqliteRowFunction);
  // Direct only: a view or trigger of the database cannot reach it.
  const int result = sqlite3_create_function_v2(
      db_, name.c_str(), -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
      new std::shared_ptr<RowFunctionBatch>(batch), row_function, nullptr, nullptr,
      drop_row_function);
  if (result != SQLITE_OK) return fail(sqlite_failure(db_, "register the row function", result));
  row_function_ = std::move(batch);
  return {};
}

Result<SqliteCursorFill> SqliteConnection::read_cursor_into(SqliteReadCursor& cursor,
                                                            std::uint64_t max,
                                                            SqliteRowSink& sink) {
  RowFunctionBatch* batch = row_function_.get();
  if (batch != nullptr) *batch = RowFunctionBatch{&sink, max, 0, std::move(batch->row), {}};
  struct Disarm {
    RowFunctionBatch* batch;
    ~Disarm() {
      if (batch != nullptr) batch->sink = nullptr;
    }
  } disarm{batch};
  std::vector<SqliteValueView> row;
  std::uint64_t index = 0;
  auto stepped = step_cursor(cursor, max, [&](sqlite3_stmt* raw) -> Result<bool> {
    // A row of a statement that selects through the row function only says
    // that the function ended the batch.
    if (batch != nullptr && batch->rows > 0) return false;
    if (auto read = read_row_views(raw, row); !read) return std::unexpected(std::move(read.error()));
    sink.accept(row, index++);
    return sink.wants_more();
  });
  if (batch == nullptr || batch->rows == 0) {
    if (!stepped && batch != nullptr && batch->failure) return fail(std::move(*batch->failure));
    return stepped;
  }
  if (!stepped) {
    if (batch->failure) return fail(std::move(*batch->failure));
    return stepped;
  }
  // The function's signal row is not a row of the batch.
  return SqliteCursorFill{batch->rows, stepped->done};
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
