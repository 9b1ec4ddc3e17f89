// Analytical queries as an application meets them: one database opened
// through the application interface with the DuckDB engine named, and the
// same SQL through `tessoradb_database_query_with_engine_v1` with engine
// DuckDB (ours) and engine SQLite (the bound), alternately on the same
// handle. `bound_ratio` is SQLite's time over DuckDB's: above 1 the
// analytical engine is the faster one.
//
// - BM_DuckDbSumBesideSqlite: SELECT sum(v) over the table, repeated with
//   nothing committed in between: the session's scan cache answers for the
//   table and no reader steps through its rows.
// - BM_DuckDbSumAfterCommitBesideSqlite: the same query, each run (of either
//   engine) right after a one-row commit, outside the timing: the first
//   query after a commit, which reads every page again and converts every
//   row.
//
// Each row runs one query of either engine before its timing starts: the
// first analytical query of a database loads the library and starts the
// readers, which no later query repeats.
// - BM_DuckDbGroupByBesideSqlite: a GROUP BY over a DATE column (read as a
//   date per row and returned as text per group).
// - BM_DuckDbEmptyCountBesideSqlite: SELECT count(*) on an empty table, the
//   fixed cost of one analytical query (the benchmark's time).
//
// The table has 1,000,000 rows; with TESSORADB_BENCH_ROUNDS=1 (CI's brief
// run) it has 100,000 and each benchmark runs fewer iterations.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::slice;
using tessoradb::bench::SideBySide;

bool brief() {
  const char* rounds = std::getenv("TESSORADB_BENCH_ROUNDS");
  return rounds != nullptr && std::string_view(rounds) == "1";
}

std::int64_t table_rows() {
  return brief() ? 100'000 : 1'000'000;
}

std::string library_path() {
  const char* path = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  return path != nullptr && path[0] != 0 ? std::string(path) : std::string(TDB_DUCKDB_LIBRARY);
}

// A database with the DuckDB engine named in its options, released at the
// end.
class AnalyticalDatabase {
 public:
  AnalyticalDatabase() {
    const std::string library = library_path();
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.flags |= TESSORADB_OPEN_ANALYTICAL_ENGINE_V1;
    options.analytical_engine = slice(library);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string path = (directory_.path() / "db").string();
    check(tessoradb_open_v1(slice(path), 0, &options, &handle_, &error), error, "open");
  }
  ~AnalyticalDatabase() {
    tessoradb_database_close_v1(handle_, nullptr);
    tessoradb_database_release_v1(handle_, nullptr);
  }
  AnalyticalDatabase(const AnalyticalDatabase&) = delete;
  AnalyticalDatabase& operator=(const AnalyticalDatabase&) = delete;

  void execute(std::string_view sql) const {
    TessoraDbExecuteResultV1 result;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_execute_v1(handle_, slice(sql), nullptr, &result, sizeof result,
                                        &error),
          error, "execute");
  }

  // Runs `sql` on `engine` and returns the number of result rows.
  std::uint64_t query(std::string_view sql, std::uint32_t engine) const {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    check(tessoradb_database_query_with_engine_v1(handle_, slice(sql), nullptr, engine, &rows,
                                                  &error),
          error, "query");
    std::uint64_t count = 0;
    check(tessoradb_rows_row_count_v1(rows, &count, &error), error, "rows count");
    tessoradb_rows_release_v1(rows, nullptr);
    return count;
  }

 private:
  BenchDirectory directory_;
  std::uint64_t handle_ = 0;
};

// id, an integer, a real and a date text of 1,000 distinct days.
void fill(const AnalyticalDatabase& database, std::int64_t rows) {
  database.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, x REAL, d DATE)");
  database.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO t(v, x, d) SELECT i % 977, i * 0.5, "
      "date('2020-01-01', '+' || (i % 1000) || ' days') FROM n");
}

// DuckDB and SQLite alternately on one database; both must agree on the
// number of result rows.
// The first query of each engine opens what later ones reuse (the library,
// the readers, the runtime, the scan cache): outside the timing, as a
// repeated query is what these rows measure.
void warm_up(const AnalyticalDatabase& database, std::string_view sql) {
  (void)database.query(sql, TESSORADB_QUERY_DUCKDB_V1);
  (void)database.query(sql, TESSORADB_QUERY_SQLITE_V1);
}

void beside_sqlite(benchmark::State& state, const AnalyticalDatabase& database,
                   std::string_view sql) {
  warm_up(database, sql);
  SideBySide side(state);
  for (auto _ : state) {
    std::uint64_t ours = 0;
    std::uint64_t bound = 0;
    side.alternately([&] { ours = database.query(sql, TESSORADB_QUERY_DUCKDB_V1); },
                     [&] { bound = database.query(sql, TESSORADB_QUERY_SQLITE_V1); });
    if (ours != bound) throw std::runtime_error("the engines disagree on the row count");
  }
  side.report();
}

int scan_iterations() {
  return brief() ? 2 : 10;
}

void BM_DuckDbSumBesideSqlite(benchmark::State& state) {
  AnalyticalDatabase database;
  fill(database, table_rows());
  beside_sqlite(state, database, "SELECT sum(v) FROM t");
  state.SetItemsProcessed(state.iterations() * table_rows());
}
BENCHMARK(BM_DuckDbSumBesideSqlite)
    ->UseManualTime()
    ->Iterations(scan_iterations())
    ->Unit(benchmark::kMillisecond);

void BM_DuckDbSumAfterCommitBesideSqlite(benchmark::State& state) {
  AnalyticalDatabase database;
  fill(database, table_rows());
  const std::string_view sql = "SELECT sum(v) FROM t";
  warm_up(database, sql);
  std::int64_t commits = 0;
  const auto commit = [&] {
    database.execute("UPDATE t SET x = x + 1 WHERE id = " +
                     std::to_string(1 + commits++ % table_rows()));
  };
  SideBySide side(state);
  bool ours_first = true;
  for (auto _ : state) {
    std::uint64_t ours = 0;
    std::uint64_t bound = 0;
    const auto run_ours = [&] {
      commit();
      side.ours([&] { ours = database.query(sql, TESSORADB_QUERY_DUCKDB_V1); });
    };
    const auto run_bound = [&] {
      commit();
      side.bound([&] { bound = database.query(sql, TESSORADB_QUERY_SQLITE_V1); });
    };
    if (ours_first) {
      run_ours();
      run_bound();
    } else {
      run_bound();
      run_ours();
    }
    ours_first = !ours_first;
    if (ours != bound) throw std::runtime_error("the engines disagree on the row count");
  }
  side.report();
  state.SetItemsProcessed(state.iterations() * table_rows());
}
BENCHMARK(BM_DuckDbSumAfterCommitBesideSqlite)
    ->UseManualTime()
    ->Iterations(scan_iterations())
    ->Unit(benchmark::kMillisecond);

void BM_DuckDbGroupByBesideSqlite(benchmark::State& state) {
  AnalyticalDatabase database;
  fill(database, table_rows());
  beside_sqlite(state, database, "SELECT d, count(*), sum(v) FROM t GROUP BY d");
  state.SetItemsProcessed(state.iterations() * table_rows());
}
BENCHMARK(BM_DuckDbGroupByBesideSqlite)
    ->UseManualTime()
    ->Iterations(scan_iterations())
    ->Unit(benchmark::kMillisecond);

void BM_DuckDbEmptyCountBesideSqlite(benchmark::State& state) {
  AnalyticalDatabase database;
  database.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
  beside_sqlite(state, database, "SELECT count(*) FROM t");
}
BENCHMARK(BM_DuckDbEmptyCountBesideSqlite)
    ->UseManualTime()
    ->Iterations(brief() ? 5 : 50)
    ->Unit(benchmark::kMillisecond);

}  // namespace
