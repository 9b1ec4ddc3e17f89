// A session with a writer connection and an analytical runtime on the real
// DuckDB library, for the table-scan and query tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytical_runtime.hpp"
#include "analytics/real_duckdb.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::analytics::testing {

using runtime::SqliteBindings;
using runtime::SqliteValue;

class AnalyticalSessionTest : public runtime::test_sqlite_session::SqliteSessionTest {
 protected:
  AnalyticalSessionTest() : AnalyticalSessionTest(true) {}
  // `seeded`: the writer creates a table first, so that the session's
  // database has been written before any query.
  explicit AnalyticalSessionTest(bool seeded) {
    open_session();
    writer_.emplace(connect_ok());
    if (seeded) (void)writer_->execute("CREATE TABLE fixture_seed(x)", SqliteBindings());
  }
  ~AnalyticalSessionTest() override {
    runtime_.reset();
    writer_.reset();
  }

  void SetUp() override {
    if (real_duckdb_library_path().empty()) GTEST_SKIP() << "TESSORADB_DUCKDB_LIBRARY is unset";
  }

  void exec(const std::string& sql, SqliteBindings bindings = SqliteBindings()) {
    auto ran = writer_->execute(sql, std::move(bindings));
    ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().debug_string();
  }

  // t(id INTEGER PRIMARY KEY, v INTEGER, n NUMERIC, s TEXT, d DATE, ts DATETIME, b BLOB),
  // ids 1..rows, v = id, s = 's' || id.
  void make_t(std::int64_t rows) {
    exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, n NUMERIC, s TEXT, d DATE, "
        "ts DATETIME, b BLOB)");
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO t SELECT i, i, i * 0.5, 's' || i, '2024-01-01', '2024-01-01 10:00:00', "
         "x'00ff' FROM k");
  }

  DuckDbAnalyticalRuntime& runtime(std::uint64_t readers = 3, bool restricted = false) {
    if (!runtime_) {
      auto opened = DuckDbAnalyticalRuntime::open(real_duckdb_library_path(), readers, restricted);
      if (!opened) throw std::runtime_error(opened.error().message());
      runtime_ = std::move(*opened);
    }
    return *runtime_;
  }

  std::expected<DuckDbQueryResult, DuckDbError> query(const std::string& sql,
                                                      SqliteBindings bindings = SqliteBindings()) {
    return runtime().query_with(*session_, sql, bindings);
  }

  // As the runtime interface runs a restricted handle's queries.
  std::expected<DuckDbQueryResult, DuckDbError> admitted_query(const std::string& sql) {
    auto snapshot = runtime::open_analytical_read_snapshot(*session_, runtime().reader_count());
    if (!snapshot) throw std::runtime_error(snapshot.error().debug_string());
    return runtime().query_snapshot_with(std::move(*snapshot), sql, SqliteBindings(), true);
  }

  DuckDbQueryResult query_ok(const std::string& sql, SqliteBindings bindings = SqliteBindings()) {
    auto result = query(sql, std::move(bindings));
    if (!result) throw std::runtime_error(sql + ": " + result.error().message());
    return std::move(*result);
  }

  std::string query_error(const std::string& sql, SqliteBindings bindings = SqliteBindings()) {
    auto result = query(sql, std::move(bindings));
    if (result) return "(succeeded)";
    return result.error().message();
  }

  std::optional<runtime::SqliteSessionRuntime> writer_;
  std::unique_ptr<DuckDbAnalyticalRuntime> runtime_;
};

inline DuckDbValue signed_value(std::int64_t value) {
  return DuckDbValue(DuckDbSigned{value});
}
inline DuckDbValue text_value(std::string value) {
  return DuckDbValue(std::move(value));
}

}  // namespace tessoradb::analytics::testing
