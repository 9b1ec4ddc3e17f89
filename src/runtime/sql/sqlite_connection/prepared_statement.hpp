// One prepared SQLite statement, owned, and how its rows and column names
// are read into runtime values.
#pragma once

#include <cstdint>
#include <string>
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

// The bytes of a text or blob column, copied out of SQLite.
Result<std::string> column_bytes(sqlite3_stmt* statement, int column, bool text);

// The current row, one value per column: integers, reals, texts (which must
// be UTF-8), blobs and nulls; never a boolean.
Result<SqliteRow> read_row(sqlite3_stmt* statement);

// The statement's result column names.
Result<std::vector<std::string>> column_names(sqlite3_stmt* statement);

}  // namespace tessoradb::runtime
