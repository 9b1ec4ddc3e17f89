/*
 * Owns a prepared SQLite statement through moves, finalization and release, and turns the row it
 * currently stands on into runtime values. A column's bytes are first viewed in place, then paired
 * with their type and checked, and last either copied, lent or handed out as a bare view. The row
 * readers thus agree on values and errors and differ in who holds the text and blob bytes
 * afterwards. None of them steps the statement: the caller does that first, and must be done with
 * lent or viewed bytes before it steps again.
 */
#include "runtime/sql/sqlite_connection/prepared_statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "runtime/domain/utf8.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime {

// The source is left with a null statement, so exactly one of the two objects finalizes it.
PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : handle_(other.handle_), statement_(std::exchange(other.statement_, nullptr)) {}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  // Without this check, self-assignment would finalize the statement and then store the dead
  // pointer again, to be finalized a second time by the destructor.
  if (this != &other) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    handle_ = other.handle_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

PreparedStatement::~PreparedStatement() {
  // The pointer is null after a move, `finish` or `abandon`, and then SQLite is not called.
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

Result<void> PreparedStatement::finish() && {
  // The member is cleared before the result is examined, because SQLite destroys the statement
  // even when it reports an error, and the destructor must not finalize it again. Finalizing null
  // gives SQLITE_OK, so an already emptied object finishes with success.
  const int result = sqlite3_finalize(std::exchange(statement_, nullptr));
  if (result != SQLITE_OK) return fail(sqlite_failure(handle_, "finalize statement", result));
  return {};
}

namespace {

// The column's bytes in place, valid until the next step.
Result<std::string_view> column_view(sqlite3_stmt* statement, int column, bool text) {
  // The pointer first: a conversion it triggers changes the length.
  const void* data = text ? static_cast<const void*>(sqlite3_column_text(statement, column))
                          : sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (length < 0) return fail(ErrorKind::InternalFailure, "negative SQLite value length");
  // Tested before the pointer, since SQLite returns null for a zero-length blob, which is a valid
  // value. A NULL column ends up here too.
  if (length == 0) return std::string_view();
  if (data == nullptr) {
    return fail(ErrorKind::InternalFailure, "SQLite returned a null pointer for a nonempty value");
  }
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

}  // namespace

// Checks neither the column's type nor its UTF-8. Read as text, an integer 42 comes back as "42",
// and NULL as an empty string that cannot be told from a stored one.
Result<std::string> column_bytes(sqlite3_stmt* statement, int column, bool text) {
  Result<std::string_view> bytes = column_view(statement, column, text);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::string(*bytes);
}

namespace {

// One column of the current row, its text or blob bytes still SQLite's.
Result<SqliteValueView> column_value_view(sqlite3_stmt* statement, int column) {
  // The type is read before any value accessor, because it is undefined once an accessor has
  // converted the value.
  const int type = sqlite3_column_type(statement, column);
  switch (type) {
    case SQLITE_INTEGER:
      return SqliteValueView{
          SqliteValueKind::Integer, sqlite3_column_int64(statement, column), 0, {}};
    case SQLITE_FLOAT:
      return SqliteValueView{
          SqliteValueKind::Real, 0, sqlite3_column_double(statement, column), {}};
    case SQLITE_TEXT: {
      Result<std::string_view> bytes = column_view(statement, column, true);
      if (!bytes) return fail(std::move(bytes.error()));
      // SQLite stores text without validating it, so malformed bytes can reach this point. Blobs
      // carry no such rule.
      if (!is_valid_utf8(*bytes)) {
        return fail(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
      }
      return SqliteValueView{SqliteValueKind::Text, 0, 0, *bytes};
    }
    case SQLITE_BLOB: {
      Result<std::string_view> bytes = column_view(statement, column, false);
      if (!bytes) return fail(std::move(bytes.error()));
      return SqliteValueView{SqliteValueKind::Blob, 0, 0, *bytes};
    }
    case SQLITE_NULL: return SqliteValueView{};
    default: return fail(ErrorKind::InternalFailure, "unknown SQLite column type {}", type);
  }
}

SqliteValue owned_value(const SqliteValueView& view) {
  switch (view.kind) {
    case SqliteValueKind::Integer: return SqliteValue::integer(view.integer);
    case SqliteValueKind::Real: return SqliteValue::real(view.real);
    case SqliteValueKind::Text: return SqliteValue::text(std::string(view.bytes));
    case SqliteValueKind::Blob: {
      const auto* first = reinterpret_cast<const std::uint8_t*>(view.bytes.data());
      // An empty blob arrives with a null pointer and size 0; the range is then empty and the
      // result is still a blob, not a null.
      return SqliteValue::blob(std::vector<std::uint8_t>(first, first + view.bytes.size()));
    }
    case SqliteValueKind::Null:
    case SqliteValueKind::Boolean:  // SQLite has no booleans to read
      break;
  }
  return SqliteValue::null();
}

// As `owned_value`, the text or blob left where SQLite holds it.
SqliteValue lent_value(const SqliteValueView& view) {
  switch (view.kind) {
    case SqliteValueKind::Text: return SqliteValue::lent_text(view.bytes);
    case SqliteValueKind::Blob:
      return SqliteValue::lent_blob(std::span(
          reinterpret_cast<const std::uint8_t*>(view.bytes.data()), view.bytes.size()));
    // Numbers and nulls refer to no SQLite memory, so there is nothing to lend.
    default: return owned_value(view);
  }
}

}  // namespace

Result<void> read_row_lent(sqlite3_stmt* statement, SqliteRow& row) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "negative SQLite column count");
  // The old values go first, so a failure at column 2 leaves the new columns 0 and 1 in `row`; its
  // content counts only on success.
  row.clear();
  row.reserve(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    auto value = column_value_view(statement, column);
    if (!value) return std::unexpected(std::move(value.error()));
    row.push_back(lent_value(*value));
  }
  return {};
}

Result<void> read_row_views(sqlite3_stmt* statement, std::vector<SqliteValueView>& row) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "negative SQLite column count");
  // Resizing keeps old elements, and the loop overwrites them one by one. If column 1 of 3 fails,
  // slots 1 and 2 may still hold views from the previous row, whose bytes are no longer valid.
  row.resize(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    SqliteValueView& view = row[static_cast<std::size_t>(column)];
    // Numbers and nulls cannot fail: read without the general path's checks.
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_INTEGER:
        view = SqliteValueView{SqliteValueKind::Integer, sqlite3_column_int64(statement, column), 0,
                               {}};
        continue;
      case SQLITE_FLOAT:
        view = SqliteValueView{SqliteValueKind::Real, 0, sqlite3_column_double(statement, column),
                               {}};
        continue;
      case SQLITE_NULL: view = SqliteValueView{}; continue;
      // Leaves only the switch, so texts, blobs and unknown types go on to the checked path below,
      // while each `continue` above moves to the next column.
      default: break;
    }
    auto value = column_value_view(statement, column);
    if (!value) return std::unexpected(std::move(value.error()));
    view = *value;
  }
  return {};
}

Result<SqliteRow> read_row(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "negative SQLite column count");
  SqliteRow row;
  row.reserve(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    auto value = column_value_view(statement, column);
    if (!value) return std::unexpected(std::move(value.error()));
    // Copying here lets the row outlive later steps and the statement itself. On a failure the
    // partly built row is dropped, unlike in the readers that fill the caller's row.
    row.push_back(owned_value(*value));
  }
  return row;
}

Result<std::vector<std::string>> column_names(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "SQLite reported a negative column count");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    // Must come before the string is built, as constructing one from a null pointer is undefined.
    if (name == nullptr) {
      return fail(ErrorKind::InternalFailure, "SQLite could not allocate a column name");
    }
    std::string text(name);
    if (!is_valid_utf8(std::string_view(text))) {
      return fail(ErrorKind::Integrity, "SQLite returned an invalid UTF-8 column name");
    }
    // Names keep column order and duplicates: "SELECT 1 AS a, 2 AS a" gives "a" twice, so
    // positions match the values of a row.
    names.push_back(std::move(text));
  }
  return names;
}

}  // namespace tessoradb::runtime
