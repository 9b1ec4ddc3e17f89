// One prepared SQLite statement, owned, and how its rows and column names
// are read into runtime values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessoradb::runtime {

// A statement handle and the connection handle it was prepared on (kept to
// compose finalize failures). Releasing an unfinished statement finalizes it
// and ignores the result; callers that must not touch SQLite (a foreign
// thread) `abandon` it first.
class PreparedStatement {
 public:
  PreparedStatement(sqlite3* handle, sqlite3_stmt* statement) noexcept
      : handle_(handle), statement_(statement) {}
  PreparedStatement(PreparedStatement&& other) noexcept;
  PreparedStatement& operator=(PreparedStatement&& other) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  ~PreparedStatement();

  sqlite3_stmt* get() const noexcept { return statement_; }
  sqlite3* handle() const noexcept { return handle_; }

  // Finalizes: sqlite_error "finalize statement" when SQLite reports a
  // failure (the statement is gone either way).
  Result<void> finish() &&;
  // Gives the statement up without finalizing it.
  void abandon() noexcept { statement_ = nullptr; }

 private:
  sqlite3* handle_;
  sqlite3_stmt* statement_;
};

// One value of a statement's current row, read as `read_row` reads it but
// left where SQLite holds it: `bytes` (text or blob) is valid until the
// statement steps again. Integer, Real, Text, Blob or Null, never Boolean.
struct SqliteValueView {
  SqliteValueKind kind = SqliteValueKind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

// The bytes of a text or blob column, copied out of SQLite.
Result<std::string> column_bytes(sqlite3_stmt* statement, int column, bool text);

// The current row, one value per column: integers, reals, texts (which must
// be UTF-8), blobs and nulls; never a boolean.
Result<SqliteRow> read_row(sqlite3_stmt* statement);

// The current row as `read_row` reads it into `row`, each text and blob lent
// from SQLite (see `SqliteValue`) until the next step.
Result<void> read_row_lent(sqlite3_stmt* statement, SqliteRow& row);

// The current row as `read_row` reads it, each value borrowed from SQLite
// until the next step, into `row` (resized to the column count).
Result<void> read_row_views(sqlite3_stmt* statement, std::vector<SqliteValueView>& row);

// The statement's result column names.
Result<std::vector<std::string>> column_names(sqlite3_stmt* statement);

}  // namespace tessoradb::runtime
