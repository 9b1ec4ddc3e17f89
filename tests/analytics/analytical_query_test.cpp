/*
 * Runs SQL through the analytical runtime on the real DuckDB library and checks rows, column
 * kinds, metrics, bindings, refusals, snapshots and closing. In most tests the fixture's writer
 * fills table t, and the first query opens a runtime that later queries share. That runtime keeps
 * the reader count and mode it was opened with, so a test that needs others asks for them before
 * its first query or resets the runtime. The last two tests exercise the scanner's query slot and
 * the scan counters alone, without the engine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "analytics/analytical_fixture.hpp"

namespace tessoradb::analytics::testing {
namespace {

using QueryTest = AnalyticalSessionTest;

TEST_F(QueryTest, CountAndSumMatchSqliteWithScanMetrics) {
  make_t(1000);
  const auto result = query_ok("SELECT count(*), sum(v) FROM t");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], signed_value(1000));
  // 1 + 2 + … + 1000 = 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(result.rows[0][1], DuckDbValue(DuckDbSigned{500500}));
  EXPECT_EQ(result.metrics.scans, 1u);
  // The fixture opens three readers by default, and the scan is split to match; the row count
  // below is the total over the partitions.
  EXPECT_EQ(result.metrics.partitions, 3u);
  EXPECT_EQ(result.metrics.readers, 3u);
  EXPECT_EQ(result.metrics.rows, 1000u);
}

}  // namespace
}  // namespace tessoradb::analytics::testing

namespace tessoradb::analytics::testing {
namespace {

// Leaves out the seed table, so nothing has been written through the session when the first query
// runs.
class FreshSessionQueryTest : public AnalyticalSessionTest {
 protected:
  FreshSessionQueryTest() : AnalyticalSessionTest(false) {}
};

TEST_F(FreshSessionQueryTest, ASessionThatNeverWroteIsQueriedAsAnEmptyDatabase) {
  auto result = query_ok("SELECT 42");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], DuckDbValue(DuckDbSigned{42}));
  // The failed query must not spoil the runtime: once the table exists, the same runtime has to
  // find it and its rows.
  EXPECT_NE(query_error("SELECT count(*) FROM t"), "(succeeded)") << "no table yet";
  make_t(5);
  result = query_ok("SELECT count(*), sum(v) FROM t");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], signed_value(5));
  // 1 + 2 + 3 + 4 + 5 = 15.
  EXPECT_EQ(result.rows[0][1], DuckDbValue(DuckDbSigned{15}));
}

TEST_F(QueryTest, MapsResultTypesOntoTheResultSurface) {
  // The smallest HUGEINT is written as minus the largest, less 1, because its magnitude is one
  // more than the largest HUGEINT.
  const auto result = query_ok(
      "SELECT true AS b, -1::TINYINT AS i8, 170141183460469231731687303715884105727::HUGEINT AS h, "
      "(-170141183460469231731687303715884105727 - 1)::HUGEINT AS hmin, "
      "340282366920938463463374607431768211455::UHUGEINT AS uh, 255::UTINYINT AS u8, "
      "1.5::FLOAT AS f, 'x' AS s, '\\x00\\xff'::BLOB AS bl, DATE '2024-02-29' AS d, "
      "TIMESTAMP '2024-02-29 01:02:03' AS ts, NULL::INTEGER AS n");
  // Gives 2^127 - 1 without overflow on the way: 2^126 - 1, then another 2^126. Shifting by 127
  // would already leave the range of a signed 128-bit value.
  const DuckDbSigned max_signed =
      (static_cast<DuckDbSigned>(1) << 126) - 1 + (static_cast<DuckDbSigned>(1) << 126);
  // Integers of all the widths tried here fall into Signed or Unsigned, FLOAT widens to Double,
  // and dates and timestamps arrive as text. A NULL cast to INTEGER keeps the Signed column kind,
  // although its value in the row is DuckDbNull.
  const std::vector<DuckDbColumn> columns = {
      {"b", DuckDbColumnKind::Boolean},   {"i8", DuckDbColumnKind::Signed},
      {"h", DuckDbColumnKind::Signed},    {"hmin", DuckDbColumnKind::Signed},
      {"uh", DuckDbColumnKind::Unsigned}, {"u8", DuckDbColumnKind::Unsigned},
      {"f", DuckDbColumnKind::Double},    {"s", DuckDbColumnKind::Text},
      {"bl", DuckDbColumnKind::Blob},     {"d", DuckDbColumnKind::Text},
      {"ts", DuckDbColumnKind::Text},     {"n", DuckDbColumnKind::Signed}};
  EXPECT_EQ(result.columns, columns);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0],
            (std::vector<DuckDbValue>{
                DuckDbValue(true), signed_value(-1), DuckDbValue(max_signed),
                DuckDbValue(-max_signed - 1), DuckDbValue(~DuckDbUnsigned{0}),
                DuckDbValue(DuckDbUnsigned{255}), DuckDbValue(1.5), text_value("x"),
                DuckDbValue(std::vector<std::uint8_t>{0x00, 0xff}), text_value("2024-02-29"),
                text_value("2024-02-29 01:02:03"), DuckDbValue(DuckDbNull{})}));
  // No table is scanned, so the metrics keep their default values.
  EXPECT_EQ(result.metrics, DuckDbQueryMetrics{});
}

TEST_F(QueryTest, RefusesTypesOutsideTheSurfaceBeforeAnyRow) {
  // A bare 0.5 is a DECIMAL literal in DuckDB, not a double, so it is refused while the
  // `1.5::FLOAT` above is accepted.
  EXPECT_EQ(query_error("SELECT 0.5"),
            "DuckDB result type 19 is outside the tessoradb analytical result surface");
  EXPECT_EQ(query_error("SELECT INTERVAL 1 DAY"),
            "DuckDB result type 15 is outside the tessoradb analytical result surface");
}

TEST_F(QueryTest, BindsPositionalAndNamedParameters) {
  make_t(10);
  // BETWEEN 2 and 5.5 keeps the ids 2, 3, 4 and 5; dropping s3 leaves three rows.
  const auto positional =
      query_ok("SELECT count(*) FROM t WHERE v BETWEEN ? AND ? AND s <> ?",
               SqliteBindings::positional(
                   {SqliteValue::integer(2), SqliteValue::real(5.5), SqliteValue::text("s3")}));
  EXPECT_EQ(positional.rows[0][0], signed_value(3));
  // A name may be supplied with `$`, with `:` or with no prefix; all three forms reach the `$`
  // parameters of the query.
  const auto named = query_ok("SELECT $lo + $hi, $nothing IS NULL",
                              SqliteBindings::named({{"$lo", SqliteValue::integer(2)},
                                                     {":hi", SqliteValue::integer(40)},
                                                     {"nothing", SqliteValue::null()}}));
  EXPECT_EQ(named.rows[0],
            (std::vector<DuckDbValue>{DuckDbValue(DuckDbSigned{42}), DuckDbValue(true)}));

  // Too many and too few bindings are both refused, with the singular or plural to match the count
  // expected. `$a` and `a` clash because they are the same name once the prefix is gone, and an
  // unknown name is reported without its prefix.
  const struct {
    const char* sql;
    SqliteBindings bindings;
    const char* error;
  } refusals[] = {
      {"SELECT ?", SqliteBindings::positional({SqliteValue::integer(1), SqliteValue::integer(2)}),
       "the analytical query takes 1 binding, 2 supplied"},
      {"SELECT ?, ?", SqliteBindings(), "the analytical query takes 2 bindings, 0 supplied"},
      {"SELECT $a",
       SqliteBindings::named({{"$a", SqliteValue::integer(1)}, {"a", SqliteValue::integer(2)}}),
       "named binding a is supplied with and without its prefix"},
      {"SELECT $a", SqliteBindings::named({{"b", SqliteValue::integer(1)}}),
       "the analytical query has no binding named b"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.sql);
    EXPECT_EQ(query_error(r.sql, r.bindings), r.error);
  }
}

TEST_F(QueryTest, RestrictedModeAdmitsOnlyReadingStatements) {
  // Has to come first: the fixture opens its runtime once and ignores the arguments of later
  // calls.
  runtime(2, true);
  make_t(5);
  EXPECT_EQ(admitted_query("SELECT count(*) FROM t").value().rows[0][0], signed_value(5));
  EXPECT_FALSE(admitted_query("EXPLAIN SELECT 1").value().rows.empty());
  for (const char* refused : {"EXPLAIN ANALYZE SELECT 1", "CREATE TABLE x(i INTEGER)"}) {
    auto result = admitted_query(refused);
    ASSERT_FALSE(result.has_value()) << refused;
    // `contract()` tells a refusal by the admission check from a failure inside DuckDB, as the
    // misspelt statement below shows.
    EXPECT_TRUE(result.error().contract()) << result.error().message();
    EXPECT_EQ(result.error().to_runtime_error().kind(), runtime::ErrorKind::ContractViolation);
  }
  // A statement DuckDB cannot prepare fails as such, not as a refusal.
  auto unprepared = admitted_query("SELEC 1");
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_FALSE(unprepared.error().contract());
  // `rfind` with position 0 tests for a prefix, which leaves DuckDB's own wording after it open.
  EXPECT_EQ(unprepared.error().message().rfind("DuckDB could not prepare the query: ", 0), 0u);
  // Unrestricted runtimes run EXPLAIN ANALYZE.
  runtime_.reset();
  // Takes effect only because the restricted runtime was reset on the line before.
  runtime(2, false);
  EXPECT_TRUE(query("EXPLAIN ANALYZE SELECT 1").has_value());
}

TEST_F(QueryTest, MultipleStatementsFailAtPrepare) {
  EXPECT_EQ(query_error("SELECT 1; SELECT 2").rfind("DuckDB could not prepare the query: ", 0), 0u);
  // The explicit length of 9 keeps the NUL after the 8 characters of the statement; without it the
  // string would end before the NUL and the query would run.
  EXPECT_EQ(query_error(std::string("SELECT 1\0", 9)), "DuckDB SQL contains an interior NUL byte");
}

TEST_F(QueryTest, OpenChecksTheReaderCountBeforeLoadingAndCloseIsIdempotent) {
  // 0 and 65 lie just outside the range. The path does not exist either, so getting the count
  // error shows that the count is checked before the library is looked for.
  for (std::uint64_t readers : {0, 65}) {
    auto opened = DuckDbAnalyticalRuntime::open("/nonexistent/x.so", readers, false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "DuckDB analytical reader count must be between 1 and 64");
  }
  // The same path with a valid count gets as far as the library and fails there.
  auto missing = DuckDbAnalyticalRuntime::open("/nonexistent/x.so", 1, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("could not resolve DuckDB shared library", 0), 0u);
  // Both ends of the range must open.
  for (std::uint64_t readers : {1, 64}) {
    auto opened = DuckDbAnalyticalRuntime::open(real_duckdb_library_path(), readers, true);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ((*opened)->reader_count(), readers);
    EXPECT_FALSE((*opened)->library_version().empty());
    EXPECT_TRUE((*opened)->close().has_value());
    // A second close succeeds as well, and a query after it gets an error of its own.
    EXPECT_TRUE((*opened)->close().has_value());
    auto closed = (*opened)->query(*session_, "SELECT 1");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), "DuckDB analytical runtime is closed");
  }
}

TEST_F(QueryTest, SnapshotsSeeOneCommittedStateAndGoBackToThePool) {
  make_t(3);
  auto snapshot = runtime::open_analytical_read_snapshot(*session_, 3);
  ASSERT_TRUE(snapshot.has_value());
  // Committed after the snapshot was opened, so the pinned query must still see three rows with
  // the sum 1 + 2 + 3 = 6.
  exec("INSERT INTO t(v) VALUES (100)");
  auto pinned = runtime().query_snapshot(std::move(*snapshot), "SELECT count(*), sum(v) FROM t");
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  EXPECT_EQ(pinned->rows[0],
            (std::vector<DuckDbValue>{signed_value(3), DuckDbValue(DuckDbSigned{6})}));
  // A new query opens its own snapshot and sees the fourth row, which proves that the insert did
  // land.
  EXPECT_EQ(query_ok("SELECT count(*) FROM t").rows[0][0], signed_value(4));
  // A self-join reads the table through two scans over the same readers.
  EXPECT_EQ(query_ok("SELECT count(*) FROM t a JOIN t b USING (id)").rows[0][0], signed_value(4));
}

// A close that meets a running query is refused, never waits, and leaves
// the runtime whole: the query finishes with its rows and the runtime closes
// afterwards. The session's barrier holds the query inside its scan.
TEST_F(QueryTest, CloseIsRefusedWhileAQueryRunsAndTheRuntimeStaysUsable) {
  make_t(50);
  // Written by the query thread and read only after `join`, so it needs no lock.
  std::optional<std::expected<DuckDbQueryResult, DuckDbError>> result;
  std::optional<std::expected<void, DuckDbError>> refused;
  // A close tried before the query began would succeed instead; each try
  // gives the query longer to begin, on a fresh runtime.
  for (int attempt = 1; attempt <= 10 && !refused; ++attempt) {
    // Calling `runtime()` here makes sure that the runtime is open before the thread uses
    // `runtime_` directly.
    auto snapshot = runtime::open_analytical_read_snapshot(*session_, runtime().reader_count());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().debug_string();
    auto barrier = session_->admission()->begin_barrier();
    ASSERT_TRUE(barrier.has_value());
    std::thread querying([&] {
      result = runtime_->query_snapshot(std::move(*snapshot), "SELECT count(*), sum(v) FROM t");
    });
    // Waits 20 ms on the first try and 200 ms on the tenth.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    auto closed = runtime_->close();
    // Released before the join, because the query may be waiting at the barrier and the join would
    // then never return.
    barrier->release();
    querying.join();
    if (!closed) {
      refused = std::move(closed);
      break;
    }
    // The close won the race, so the query must have failed; the loop then tries again.
    ASSERT_FALSE(result->has_value()) << "a closed runtime runs no query";
    // Needed before `runtime()`, which would otherwise return the closed runtime it still holds.
    runtime_.reset();
    runtime();
  }
  ASSERT_TRUE(refused.has_value()) << "the query never began in time";
  EXPECT_EQ(refused->error().message(), "DuckDB analytical runtime cannot close during a query");
  ASSERT_TRUE(result->has_value()) << result->error().message();
  // The sum over 50 rows is 50 * 51 / 2 = 1275, so the refused close cost the running query none
  // of its rows.
  EXPECT_EQ((*result)->rows[0],
            (std::vector<DuckDbValue>{signed_value(50), DuckDbValue(DuckDbSigned{1275})}));
  EXPECT_TRUE(runtime_->is_open());
  EXPECT_EQ(query_ok("SELECT count(*) FROM t").rows[0][0], signed_value(50));
  // With no query running any more, the close that was refused before now succeeds.
  EXPECT_TRUE(runtime_->close().has_value());
  EXPECT_FALSE(runtime_->is_open());
}

TEST(ScannerExtraTest, HoldsOneQueryAtATime) {
  ScannerExtra extra(nullptr);
  EXPECT_EQ(extra.query().error().message(), "DuckDB scanner has no active tessoradb query");
  ASSERT_TRUE(extra.begin_query(std::make_shared<QueryState>()).has_value());
  EXPECT_EQ(extra.begin_query(std::make_shared<QueryState>()).error().message(),
            "DuckDB analytical runtime already has an active query");
  // The refused second query leaves the first one in place, so the slot still reads as busy.
  EXPECT_TRUE(extra.busy().value());
  EXPECT_TRUE(extra.finish_query().has_value());
  // Finishing twice is reported as an error, not passed over.
  EXPECT_EQ(extra.finish_query().error().message(),
            "DuckDB analytical query lifecycle is already complete");
}

TEST(ScanMetricsTest, PeakNeverFalls) {
  // The number of active scans goes 1, 2, 1, 2, 1, 0, so the peak stays at 2 after all have left.
  ScanMetrics metrics;
  metrics.enter();
  metrics.enter();
  metrics.leave();
  metrics.enter();
  metrics.leave();
  metrics.leave();
  // The same reader is added twice and both calls succeed, but the report counts distinct readers
  // and gives 1.
  ASSERT_TRUE(metrics.add_reader(2).has_value());
  ASSERT_TRUE(metrics.add_reader(2).has_value());
  const auto report = metrics.report();
  EXPECT_EQ(report.peak, 2u);
  EXPECT_EQ(report.readers, 1u);
}

}  // namespace
}  // namespace tessoradb::analytics::testing
