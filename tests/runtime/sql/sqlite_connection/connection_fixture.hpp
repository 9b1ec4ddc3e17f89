// Connections over a database file in a scratch directory, through SQLite's
// default VFS.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {

class ConnectionFixture : public ::testing::Test {
 protected:
  SqliteConfig config(std::string_view name = "db.sqlite") const {
    return SqliteConfig{(directory_ / name).string(), std::nullopt};
  }

  // A configured connection; a failure ends the test.
  SqliteConnection open(bool wal = true, bool exact_revision = false,
                        std::string_view name = "db.sqlite") const {
    Result<SqliteConnection> opened =
        SqliteConnection::open_with_access(config(name), wal, exact_revision);
    if (!opened) {
      ADD_FAILURE() << opened.error().debug_string();
      std::abort();
    }
    return std::move(*opened);
  }

  // The rows of a statement that must succeed.
  static SqliteRows run(SqliteConnection& connection, std::string_view sql,
                        const SqliteBindings& bindings = SqliteBindings()) {
    Result<SqliteRows> rows = connection.execute(sql, bindings);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug_string();
    return rows ? std::move(*rows) : SqliteRows();
  }

  static SqliteValue integer(std::int64_t value) { return SqliteValue::integer(value); }
  static SqliteValue text(std::string value) { return SqliteValue::text(std::move(value)); }

  test::ScratchDirectory directory_;
};

}  // namespace tessoradb::runtime
