#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sql/sqlite_connection/connection_fixture.hpp"

namespace tessoradb::runtime {
namespace {

class ReadCursor : public ConnectionFixture {
 protected:
  void SetUp() override {
    run(connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    run(connection_, "INSERT INTO t(v) VALUES ('a'), ('b'), ('c')");
  }

  SqliteReadCursor cursor(std::string_view sql, SqliteBindings bindings = SqliteBindings()) {
    Result<SqliteReadCursor> opened = connection_.open_read_cursor(sql, std::move(bindings));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug_string();
    return std::move(*opened);
  }

  SqliteConnection connection_ = open();
};

TEST_F(ReadCursor, BatchesEndWithAnEmptyDoneBatchAndThenTheCursorIsClosed) {
  SqliteReadCursor rows = cursor("SELECT v FROM t ORDER BY id");
  Result<SqliteCursorBatch> first = connection_.read_cursor_batch(rows, 3);
  TDB_ASSERT_OK(first);
  EXPECT_EQ(first->rows, (std::vector<SqliteRow>{{text("a")}, {text("b")}, {text("c")}}));
  EXPECT_FALSE(first->done);
  Result<SqliteCursorBatch> last = connection_.read_cursor_batch(rows, 3);
  TDB_ASSERT_OK(last);
  EXPECT_TRUE(last->rows.empty());
  EXPECT_TRUE(last->done);
  EXPECT_TRUE(rows.finished());
  TDB_ASSERT_ERROR(connection_.read_cursor_batch(rows, 3), ErrorKind::StorageUnavailable,
                   "SQLite read cursor is closed");
  TDB_ASSERT_OK(rows.finish());
  TDB_ASSERT_OK(rows.finish());
  TDB_ASSERT_ERROR(connection_.read_cursor_batch(rows, 0), ErrorKind::ContractViolation,
                   "read cursor batch size must be positive");
}

TEST_F(ReadCursor, OnlyReadOnlyOrExplainStatements) {
  TDB_ASSERT_ERROR(connection_.open_read_cursor("UPDATE t SET v = 'x'", SqliteBindings()),
                   ErrorKind::ContractViolation,
                   "read cursor requires a read-only SQLite statement");
  SqliteReadCursor explained = cursor("EXPLAIN UPDATE t SET v = 'x'");
  Result<SqliteCursorBatch> plan = connection_.read_cursor_batch(explained, 1'000);
  TDB_ASSERT_OK(plan);
  EXPECT_TRUE(plan->done);
  EXPECT_FALSE(plan->rows.empty());
  // Nothing ran.
  EXPECT_EQ(run(connection_, "SELECT count(*) FROM t WHERE v = 'x'").rows,
            (std::vector<SqliteRow>{{integer(0)}}));
  TDB_ASSERT_ERROR(connection_.open_read_cursor("VACUUM", SqliteBindings()),
                   ErrorKind::ContractViolation,
                   "VACUUM is outside the single-main-database profile");
}

TEST_F(ReadCursor, KeepsItsBindingsAliveAcrossMovesOfTheCursor) {
  // Short texts live inside the std::string itself; a cursor that moved
  // them would leave SQLite reading freed or reused bytes.
  SqliteReadCursor first = cursor("SELECT id FROM t WHERE v = ? OR v = :x",
                                  SqliteBindings::positional({text("b"), text("c")}));
  std::vector<SqliteReadCursor> moved;
  moved.push_back(std::move(first));
  moved.reserve(16);
  SqliteReadCursor again = std::move(moved.front());
  std::vector<std::string> noise(64, std::string(15, 'z'));
  Result<SqliteCursorBatch> batch = connection_.read_cursor_batch(again, 10);
  TDB_ASSERT_OK(batch);
  EXPECT_EQ(batch->rows, (std::vector<SqliteRow>{{integer(2)}, {integer(3)}}));
}

TEST_F(ReadCursor, FinishingOrReleasingEarlyFinalizesTheStatement) {
  {
    SqliteReadCursor released = cursor("SELECT v FROM t");
    TDB_ASSERT_OK(connection_.read_cursor_batch(released, 1));
  }
  SqliteReadCursor finished = cursor("SELECT v FROM t");
  TDB_ASSERT_OK(connection_.read_cursor_batch(finished, 1));
  TDB_ASSERT_OK(finished.finish());
  TDB_ASSERT_OK(connection_.close());
}

TEST_F(ReadCursor, AStepFailureFinishesTheCursor) {
  SqliteReadCursor failing = cursor("SELECT abs(-9223372036854775807 - id) FROM t");
  Result<SqliteCursorBatch> batch = connection_.read_cursor_batch(failing, 10);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "read SQLite cursor failed with SQLite code 1: integer overflow");
  EXPECT_TRUE(failing.finished());
}

}  // namespace
}  // namespace tessoradb::runtime
