/*
 * Checks that a connection can describe a statement, giving its parameter count, columns,
 * read-only state or query plan, without running it. The fixture opens a database file with an
 * empty indexed table, so a row count or a statement handle left behind shows whether a
 * description had side effects. Texts that execution refuses must be refused by the describing
 * calls too, with the same messages, while the plan query answers every problem tested here with
 * an empty list instead of an error.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "runtime/sql/sqlite_connection/connection_fixture.hpp"

namespace tessoradb::runtime {
namespace {

class Description : public ConnectionFixture {
 protected:
  void SetUp() override {
    run(connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    run(connection_, "CREATE INDEX t_v ON t(v)");
  }

  // Opened during construction, after the base class has made its scratch directory and before
  // SetUp uses it.
  SqliteConnection connection_ = open();
};

TEST_F(Description, DescribesWithoutRunning) {
  // ?1 takes parameter number 1 and :name the next free one, 2, hence the count of 2.
  Result<SqliteStatementInfo> select = connection_.statement_info("SELECT ?1, :name FROM t");
  TDB_ASSERT_OK(select);
  EXPECT_EQ(*select, (SqliteStatementInfo{2, true}));

  Result<SqliteStatementInfo> insert = connection_.statement_info("INSERT INTO t(v) VALUES ('a')");
  TDB_ASSERT_OK(insert);
  EXPECT_EQ(*insert, (SqliteStatementInfo{0, false}));
  // Zero rows show that the INSERT above was prepared but never stepped.
  EXPECT_EQ(run(connection_, "SELECT count(*) FROM t").rows,
            (std::vector<SqliteRow>{{integer(0)}}));

  // The answer is about the statement, not its effect: a DELETE on an empty table still counts as
  // writing.
  Result<bool> readonly = connection_.statement_readonly("DELETE FROM t");
  TDB_ASSERT_OK(readonly);
  EXPECT_FALSE(*readonly);

  auto metadata = connection_.statement_metadata("SELECT 1 AS a, 2 AS b");
  TDB_ASSERT_OK(metadata);
  EXPECT_EQ(metadata->second, (SqliteRows{{"a", "b"}, {}}));
  EXPECT_EQ(metadata->first, (SqliteStatementInfo{0, true}));
}

TEST_F(Description, RefusesWhatItWouldRefuseToRun) {
  TDB_ASSERT_ERROR(connection_.statement_info("SELECT 1; SELECT 2"), ErrorKind::ContractViolation,
                   "execute accepts exactly one SQL statement");
  TDB_ASSERT_ERROR(connection_.statement_metadata("PRAGMA page_size"), ErrorKind::ContractViolation,
                   "library-owned PRAGMA page_size cannot be invoked");
  TDB_ASSERT_ERROR(connection_.statement_readonly("vacuum"), ErrorKind::ContractViolation,
                   "VACUUM is outside the single-main-database profile");
}

// The check is static and needs no connection. It has to see past letter case and a leading
// comment.
TEST(StatementPolicy, RefusesVacuumInEveryForm) {
  for (const char* sql : {"vacuum", "VACUUM main", "/* c */ VACUUM INTO 'copy.db'"}) {
    SCOPED_TRACE(sql);
    TDB_ASSERT_ERROR(SqliteConnection::ensure_statement_allowed(sql), ErrorKind::ContractViolation,
                     "VACUUM is outside the single-main-database profile");
  }
  // The word inside a string literal must pass, so a plain substring search would not do.
  TDB_ASSERT_OK(SqliteConnection::ensure_statement_allowed("SELECT 'VACUUM'"));
}

TEST_F(Description, QueryPlanDetailsOrNothing) {
  const std::vector<std::string> plan = connection_.query_plan_details(
      "SELECT id FROM t WHERE v = ?", SqliteBindings::positional({text("x")}));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_TRUE(plan[0].starts_with("SEARCH t USING COVERING INDEX t_v")) << plan[0];
  EXPECT_EQ(connection_.query_plan_details("SELECT id FROM t", SqliteBindings()),
            (std::vector<std::string>{"SCAN t"}));
  EXPECT_TRUE(
      connection_.query_plan_details("SELECT id FROM t WHERE v = ?", SqliteBindings()).empty());
  EXPECT_TRUE(connection_.query_plan_details("SELECT FROM", SqliteBindings()).empty());
  EXPECT_TRUE(connection_.query_plan_details("PRAGMA page_size", SqliteBindings()).empty());
  // Asking for the first statement of the handle yields null only when the failed plan queries
  // above were finalized as well.
  EXPECT_EQ(sqlite3_next_stmt(connection_.handle(), nullptr), nullptr);
}

}  // namespace
}  // namespace tessoradb::runtime
