/*
 * Opens a DuckDB runtime over a SQLite session and checks that both give the same sum for the same
 * table. It then covers bound values, the refusal of writes, and what calls answer once the
 * runtime is closed. A second test closes the session first and checks which error comes out. Only
 * the comparison needs a real DuckDB library, named by an environment variable.
 */
#include "app/integrator/analytical_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator::analytical_runtime_test {
namespace {

// An unset variable and an empty one both come back as an empty string, which the first test takes
// as the sign to skip.
std::string duckdb_library() {
  const char* path = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  return path == nullptr ? std::string() : std::string(path);
}

class AnalyticalRuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = Session::open(scratch_ / "db", "client-a", SessionOptions{});
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    session_ = std::move(*opened);
  }

  test::ScratchDirectory scratch_;
  // Declared after the scratch directory, so it is destroyed first and the database is closed
  // before its directory goes.
  std::unique_ptr<Session> session_;
};

TEST_F(AnalyticalRuntimeTest, AnswersLikeSqliteOverTheSession) {
  if (duckdb_library().empty()) GTEST_SKIP() << "TESSORADB_DUCKDB_LIBRARY is unset";
  ASSERT_TRUE(session_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)", Bindings{}));
  ASSERT_TRUE(session_->execute(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500) "
      "INSERT INTO t SELECT i, i * 3 - 7 FROM k",
      Bindings{}));
  // SQLite's own answer is the reference. For v = 3i - 7 over 1 to 500 it is 3 * 125250 - 3500 =
  // 372250.
  auto sqlite_sum = session_->execute("SELECT sum(v) FROM t", Bindings{});
  ASSERT_TRUE(sqlite_sum.has_value());
  const SqlValue expected = sqlite_sum->rows.at(0).at(0);

  auto analytical = session_->open_duckdb(duckdb_library(), 4, 1);
  ASSERT_TRUE(analytical.has_value()) << analytical.error().message;
  // Only a reference: analytical keeps the runtime, so it must outlive every use below.
  DuckDbAnalyticalRuntime& duckdb = **analytical;

  auto sum = duckdb.query("SELECT sum(v) FROM t");
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  ASSERT_EQ(sum->columns.size(), 1u);
  ASSERT_EQ(sum->rows.size(), 1u);
  const DuckDbValue& total = sum->rows[0][0];
  ASSERT_TRUE(std::holds_alternative<DuckDbSignedInteger>(total));
  EXPECT_EQ(SqlValue::integer(static_cast<std::int64_t>(std::get<DuckDbSignedInteger>(total))),
            expected);
  EXPECT_EQ(sum->metrics[0], 1u);    // one table scan
  EXPECT_EQ(sum->metrics[4], 500u);  // every row read once

  // At i = 335 v is 998 and at 336 it is 1001, so 500 - 335 = 165 rows remain.
  auto bound = duckdb.query_with("SELECT count(*) FROM t WHERE v > ?",
                                 Bindings::positional({SqlValue::integer(1000)}));
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  ASSERT_EQ(bound->rows.size(), 1u);
  EXPECT_TRUE(std::get<DuckDbSignedInteger>(bound->rows[0][0]) ==
              165);  // v = 3i - 7 > 1000 for i >= 336

  EXPECT_EQ(duckdb.reader_count().value(), 4u);
  auto version = duckdb.library_version();
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_FALSE(version->empty());

  // Restricted mode admits reads only; the engine's refusal arrives as the
  // runtime's error.
  auto write = duckdb.query("CREATE TABLE u(x INTEGER)");
  ASSERT_FALSE(write.has_value());
  EXPECT_NE(write.error().code, 0);

  ASSERT_TRUE(duckdb.close());
  EXPECT_EQ(duckdb.handle, 0u);
  // A second close succeeds too, with the handle already at zero.
  ASSERT_TRUE(duckdb.close());
  EXPECT_EQ(duckdb.query("SELECT 1").error().message, "DuckDB analytical runtime is closed");
  EXPECT_EQ(duckdb.reader_count().error().message, "DuckDB analytical runtime is closed");
}

TEST_F(AnalyticalRuntimeTest, ChecksItsInputsAndHandlesInOrder) {
  // With the session closed, both opens below are bound to fail. The message tells which check
  // came first.
  ASSERT_TRUE(session_->close());
  // The library path is judged before the session.
  auto bad_path = session_->open_duckdb(std::string("duck\xFF"), 4, 1);
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().message, "DuckDB shared library must be valid UTF-8");
  // This path is valid UTF-8, so the check moves on to the session.
  auto closed = session_->open_duckdb("libduckdb.so", 4, 1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "tessoradb Runtime session is closed");
}

}  // namespace
}  // namespace tessoradb::app::integrator::analytical_runtime_test
