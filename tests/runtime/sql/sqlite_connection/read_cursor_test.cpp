/*
 * Tests reading a query in batches through a cursor. A cursor is opened on the connection, filled
 * batch by batch either into rows or into a sink, and finishes itself at the end of the rows or on
 * a failure. Since close refuses while statements are unfinished, a successful close serves as
 * proof that a cursor let go of its statement. The last tests use an SQL function that hands
 * column values to the sink from inside the WHERE clause, and compare it with an ordinary SELECT.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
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

  // The bindings are taken by value and moved on, because the cursor has to keep them for as long
  // as SQLite may read them.
  SqliteReadCursor cursor(std::string_view sql, SqliteBindings bindings = SqliteBindings()) {
    Result<SqliteReadCursor> opened = connection_.open_read_cursor(sql, std::move(bindings));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug_string();
    return std::move(*opened);
  }

  SqliteConnection connection_ = open();
};

TEST_F(ReadCursor, BatchesEndWithAnEmptyDoneBatchAndThenTheCursorIsClosed) {
  SqliteReadCursor rows = cursor("SELECT v FROM t ORDER BY id");
  // The table has exactly three rows. A batch that is full stops there without looking further, so
  // it cannot know that it was the last; the next one comes back empty and done.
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
  // The size is checked before the state of the cursor: a closed cursor with size 0 reports the
  // size.
  TDB_ASSERT_ERROR(connection_.read_cursor_batch(rows, 0), ErrorKind::ContractViolation,
                   "read cursor batch size must be positive");
}

TEST_F(ReadCursor, OnlyReadOnlyOrExplainStatements) {
  TDB_ASSERT_ERROR(connection_.open_read_cursor("UPDATE t SET v = 'x'", SqliteBindings()),
                   ErrorKind::ContractViolation,
                   "read cursor requires a read-only SQLite statement");
  // EXPLAIN lists the steps of the UPDATE without performing them, so it is accepted although the
  // plain UPDATE is not. The batch size of 1,000 leaves room for the whole listing.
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
  // The cursor moves into the vector, moves again when reserve reallocates, and once more on the
  // way out.
  moved.push_back(std::move(first));
  moved.reserve(16);
  SqliteReadCursor again = std::move(moved.front());
  // Fills memory with other short strings, so that bytes left behind by a move are likely to be
  // overwritten before SQLite reads the bindings.
  std::vector<std::string> noise(64, std::string(15, 'z'));
  Result<SqliteCursorBatch> batch = connection_.read_cursor_batch(again, 10);
  TDB_ASSERT_OK(batch);
  EXPECT_EQ(batch->rows, (std::vector<SqliteRow>{{integer(2)}, {integer(3)}}));
}

// The first cursor ends through its destructor, the second through finish, each with rows unread.
// Close would fail if either statement were still alive.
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
  // For id 1 the argument is -9223372036854775808, the smallest 64-bit integer. It has no positive
  // counterpart, so abs fails on the first row.
  SqliteReadCursor failing = cursor("SELECT abs(-9223372036854775807 - id) FROM t");
  Result<SqliteCursorBatch> batch = connection_.read_cursor_batch(failing, 10);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "read SQLite cursor failed with SQLite code 1: integer overflow");
  EXPECT_TRUE(failing.finished());
}

// Keeps what a sink is handed; may end each batch after `stop_after` rows.
class RecordingSink final : public SqliteRowSink {
 public:
  explicit RecordingSink(std::uint64_t stop_after = 0) : stop_after_(stop_after) {}
  // The row is a span of views, so the values are copied into strings that outlive the call.
  void accept(std::span<const SqliteValueView> row, std::uint64_t index) override {
    indexes.push_back(index);
    for (const SqliteValueView& value : row) {
      values.push_back(value.kind == SqliteValueKind::Integer ? std::to_string(value.integer)
                       : value.kind == SqliteValueKind::Null  ? std::string("null")
                                                              : std::string(value.bytes));
    }
    ++taken_;
  }
  // With stop_after 3 the answer is false after rows 3, 6 and so on, and 0 means no limit. The
  // count runs on across batches. It fits a question asked after a row was accepted, since 0 % 3
  // is 0 as well.
  bool wants_more() const noexcept override { return stop_after_ == 0 || taken_ % stop_after_ != 0; }
  std::vector<std::uint64_t> indexes;
  std::vector<std::string> values;

 private:
  std::uint64_t stop_after_;
  std::uint64_t taken_ = 0;
};

// Rows selected through the row function reach the sink exactly as rows the
// statement returns would: same values, same batch ends.
TEST_F(ReadCursor, TheRowFunctionHandsOverTheRowsAStatementWouldReturn) {
  TDB_ASSERT_OK(connection_.enable_row_function());
  run(connection_, "INSERT INTO t(v) VALUES (NULL), ('e')");
  struct Read {
    std::uint64_t max;
    std::uint64_t stop_after;
  };
  // The bindings select ids 2 to 5, four rows. The first read is cut by the batch size, the second
  // has room for all rows, and in the third the sink ends the batch after three.
  for (const Read& read : {Read{2, 0}, Read{5, 0}, Read{10, 3}}) {
    SCOPED_TRACE(std::to_string(read.max) + "/" + std::to_string(read.stop_after));
    const auto batches = [&](std::string_view sql) {
      SqliteReadCursor rows = cursor(sql, SqliteBindings::positional({integer(2), integer(5)}));
      RecordingSink sink(read.stop_after);
      std::vector<std::pair<std::uint64_t, bool>> fills;
      for (;;) {
        Result<SqliteCursorFill> fill = connection_.read_cursor_into(rows, read.max, sink);
        EXPECT_TRUE(fill.has_value()) << fill.error().debug_string();
        // Leaving on a failure keeps the loop from running forever, since done would never arrive.
        if (!fill) break;
        fills.emplace_back(fill->rows, fill->done);
        if (fill->done) break;
      }
      return std::make_tuple(fills, sink.indexes, sink.values);
    };
    const auto returned = batches("SELECT id, v FROM t WHERE id BETWEEN ?1 AND ?2");
    // The constant 1 in the select list is irrelevant; the sink must get id and v from the
    // function call, after the range test has picked the row.
    const auto handed =
        batches("SELECT 1 FROM t WHERE id BETWEEN ?1 AND ?2 AND tessoradb_scan_row(id, v)");
    EXPECT_EQ(handed, returned);
    EXPECT_EQ(std::get<2>(handed),
              (std::vector<std::string>{"2", "b", "3", "c", "4", "null", "5", "e"}));
  }
}

TEST_F(ReadCursor, TheRowFunctionRefusesBadTextViewsAndReadsOutsideABatch) {
  TDB_ASSERT_OK(connection_.enable_row_function());
  // The byte ff never occurs in valid UTF-8. It becomes the fourth row, so three good rows pass
  // before the failure, which comes out as Integrity and not as a general SQLite error.
  run(connection_, "INSERT INTO t(v) VALUES (CAST(x'ff' AS TEXT))");
  SqliteReadCursor bad = cursor("SELECT 1 FROM t WHERE tessoradb_scan_row(v)");
  RecordingSink sink;
  TDB_ASSERT_ERROR(connection_.read_cursor_into(bad, 10, sink), ErrorKind::Integrity,
                   "SQLite returned invalid UTF-8 text");
  EXPECT_TRUE(bad.finished());
  // Nothing of the database can call it, and a plain read finds no batch.
  run(connection_, "CREATE VIEW through AS SELECT tessoradb_scan_row(v) FROM t");
  EXPECT_FALSE(connection_.execute("SELECT * FROM through", SqliteBindings()).has_value());
  EXPECT_FALSE(
      connection_.execute("SELECT tessoradb_scan_row(1)", SqliteBindings()).has_value());
}

}  // namespace
}  // namespace tessoradb::runtime
