// The application interface's statement exports beside what they wrap, in
// one run. One INSERT with one positional binding through
// `tessoradb_database_execute_v1` beside `Database::execute` of the same
// statement (on disk and on tmpfs; each side its own database of the same
// place): `bound_ratio` is the SDK's time over the export's, the export
// adding the binding parse, the handle lookup and the entry lock. And an
// analytical query through `tessoradb_database_query_with_engine_v1` with
// the DuckDB engine, which opens an analytical handle per query (over the
// runtime its session's earlier handles left idle), beside the same query
// on one runtime-interface DuckDB handle opened once over a session with the
// same rows: `bound_ratio` there is the reused handle's time over the
// export's, what a handle per query still costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/sdk/database.hpp"
#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::app::Database;
using tessoradb::app::OpenOptions;
using tessoradb::app::integrator::Bindings;
using tessoradb::app::integrator::SqlValue;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::SideBySide;
using tessoradb::bench::size_for_run;
using tessoradb::bench::slice;

// Used for both sides of each benchmark in this file, so the tables compared have the same shape.
constexpr std::string_view kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)";
constexpr std::string_view kInsert = "INSERT INTO t(v) VALUES (?1)";
constexpr std::int64_t kAnalyticalRows = 100'000;
// The row count is written out in the text and has to change together with `kAnalyticalRows`,
// which the items counter uses.
constexpr std::string_view kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "INSERT INTO t(v) SELECT i FROM n";
// Returns a single row (5,000,050,000 after the fill), so handing over the result costs little
// beside the scan and the handle.
constexpr std::string_view kSum = "SELECT sum(v) FROM t";

// An unset variable and an empty one are treated alike: both fall back to the path compiled in as
// a macro.
std::string library_path() {
  const char* path = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  return path != nullptr && path[0] != 0 ? std::string(path) : std::string(TDB_DUCKDB_LIBRARY);
}

// Borrows the text without copying it, so the characters must outlive the call that receives the
// result.
TessoraDbRuntimeBytesV1 bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Unwraps an SDK outcome: a failure becomes an exception carrying its message, a success is moved
// out and returned by value, which also works for move-only values.
template <class Outcome>
auto must(Outcome outcome) {
  if (!outcome) throw std::runtime_error(outcome.error().message);
  return std::move(*outcome);
}

// Throws with the export's message when `code` is a failure.
void check_runtime(std::int32_t code, TessoraDbRuntimeErrorV1& error, const char* what) {
  if (code == 0) return;
  // Copied before the release below, because the message bytes belong to the buffer behind the
  // token. The length is passed explicitly, so no terminating zero is needed.
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  throw std::runtime_error(std::string(what) + ": " + message);
}

// A database opened through the application interface, released at the end.
class ExportedDatabase {
 public:
  // The 0 stands where a remote handle would go: the database is local only. `path` is borrowed
  // for the call, so a temporary string from the caller is enough.
  explicit ExportedDatabase(const std::string& path, const TessoraDbOpenOptionsV1* options) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_open_v1(slice(path), 0, options, &handle_, &error), error, "open");
  }
  // Close comes before release, since closing still needs a valid handle. The null error arguments
  // drop failures, as a destructor has no way to report them.
  ~ExportedDatabase() {
    tessoradb_database_close_v1(handle_, nullptr);
    tessoradb_database_release_v1(handle_, nullptr);
  }
  ExportedDatabase(const ExportedDatabase&) = delete;
  ExportedDatabase& operator=(const ExportedDatabase&) = delete;

  // Lends the handle for exports this class does not wrap; ownership stays here, so the caller
  // must not close or release it.
  std::uint64_t handle() const { return handle_; }

  void execute(std::string_view sql, const TessoraDbBindingsV1* bindings = nullptr) const {
    TessoraDbExecuteResultV1 result;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_execute_v1(handle_, slice(sql), bindings, &result, sizeof result,
                                        &error),
          error, "execute");
    benchmark::DoNotOptimize(result.last_insert_rowid);
  }

 private:
  std::uint64_t handle_ = 0;
};

void insert_beside_sdk(benchmark::State& state, BenchDirectory::Place place) {
  // The directories are declared before the databases and are therefore destroyed after them, so
  // neither database loses its directory while open.
  BenchDirectory ours_dir(place);
  BenchDirectory bound_dir(place);
  ExportedDatabase exported((ours_dir.path() / "db").string(), nullptr);
  auto database = must(Database::open_with_options(bound_dir.path() / "db", OpenOptions()));
  exported.execute(kCreate);
  must(database->execute(kCreate));

  SideBySide side(state);
  std::int64_t value = 0;
  for (auto _ : state) {
    // Advanced once per iteration, outside both lambdas, so both tables receive the same value
    // whichever side runs first and stay equal in size.
    ++value;
    auto ours = [&] {
      // The binding is built inside the timed part, as the SDK side builds its own below, so each
      // side pays for preparing its argument. It lives until the export has returned.
      const tessoradb::bench::OneBinding binding(value);
      exported.execute(kInsert, binding.get());
    };
    auto bound = [&] {
      const Bindings bindings = Bindings::positional({SqlValue::integer(value)});
      benchmark::DoNotOptimize(must(database->execute(kInsert, bindings)));
    };
    side.alternately(ours, bound);
  }
  side.report();
  (void)database->close();
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteExportBesideSdk(benchmark::State& state) {
  insert_beside_sdk(state, BenchDirectory::OnDisk);
}
// A fixed iteration count also fixes how far the tables grow, since every iteration adds one row
// to each.
BENCHMARK(BM_ExecuteExportBesideSdk)->UseManualTime()->Iterations(size_for_run(1'000, 100));

void BM_ExecuteExportBesideSdkOnTmpfs(benchmark::State& state) {
  insert_beside_sdk(state, BenchDirectory::OnTmpfs);
}
BENCHMARK(BM_ExecuteExportBesideSdkOnTmpfs)->UseManualTime()->Iterations(size_for_run(1'000, 100));

// A runtime-interface session with the same rows and one DuckDB handle on it.
class ReusedDuckDb {
 public:
  explicit ReusedDuckDb(const std::string& directory, const std::string& library) {
    TessoraDbRuntimeOpenOptionsV1 options;
    tessoradb_runtime_open_options_init_v1(&options);
    options.root_data = directory.data();
    options.root_length = directory.size();
    options.client_id_data = "bench";
    // The length of "bench" counted by hand; it has to change with the text.
    options.client_id_length = 5;
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    check_runtime(tessoradb_runtime_session_open_v1(&options, &session_, &error), error, "open");
    // The table is created and filled before the DuckDB handle is opened, so no later query on it
    // meets a commit.
    run(kCreate);
    run(kFill);
    TessoraDbRuntimeDuckDbOptionsV1 duckdb;
    tessoradb_runtime_duckdb_options_init_v1(&duckdb);
    duckdb.source_data = reinterpret_cast<const std::uint8_t*>(library.data());
    duckdb.source_length = library.size();
    // Taken from the application layer's constant instead of a number written here, so this side
    // follows when that constant changes.
    duckdb.reader_count = tessoradb::app::kAnalyticalReaderCount;
    check_runtime(tessoradb_runtime_session_open_duckdb_v1(session_, &duckdb, &duckdb_, &error),
                  error, "open DuckDB");
  }
  // The DuckDB handle was opened on the session, so it is closed and released first and the
  // session last.
  ~ReusedDuckDb() {
    tessoradb_runtime_duckdb_close_v1(duckdb_, nullptr);
    tessoradb_runtime_duckdb_release_v1(duckdb_, nullptr);
    tessoradb_runtime_session_close_v1(session_, nullptr);
    tessoradb_runtime_session_release_v1(session_, nullptr);
  }
  ReusedDuckDb(const ReusedDuckDb&) = delete;
  ReusedDuckDb& operator=(const ReusedDuckDb&) = delete;

  void query(std::string_view sql) const {
    TessoraDbRuntimeBufferV1 rows{};
    TessoraDbRuntimeDuckDbQueryMetricsV1 metrics;
    tessoradb_runtime_duckdb_query_metrics_init_v1(&metrics);
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    check_runtime(tessoradb_runtime_duckdb_query_v1(duckdb_, bytes(sql), &rows, &metrics,
                                                    sizeof metrics, &error),
                  error, "DuckDB query");
    // Only the length is used and the rows are not decoded, much as the export's side releases its
    // rows without reading them.
    benchmark::DoNotOptimize(rows.length);
    // The caller owns the result buffer. Releasing it per query keeps results from piling up over
    // the iterations, and its cost is part of the timed query.
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
  }

 private:
  void run(std::string_view sql) const {
    TessoraDbRuntimeBytesV1 text = bytes(sql);
    // An empty byte range stands for no bindings; the statements run here have no parameters.
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    // The call hands back a buffer even though these statements are run only for their effect, so
    // it is released below like a query's result.
    check_runtime(tessoradb_runtime_session_execute_v1(session_, &text, &none, &rows, &error),
                  error, "execute");
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
  }

  // The constructor fills the session first, then the DuckDB handle that depends on it.
  std::uint64_t session_ = 0;
  std::uint64_t duckdb_ = 0;
};

void BM_AnalyticalQueryExportBesideReusedHandle(benchmark::State& state) {
  const std::string library = library_path();
  BenchDirectory ours_dir;
  BenchDirectory bound_dir;
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.flags |= TESSORADB_OPEN_ANALYTICAL_ENGINE_V1;
  // Only a view of `library`, which therefore has to stay alive until the open below has read the
  // options.
  options.analytical_engine = slice(library);
  ExportedDatabase exported((ours_dir.path() / "db").string(), &options);
  exported.execute(kCreate);
  exported.execute(kFill);
  ReusedDuckDb reused((bound_dir.path() / "session").string(), library);

  SideBySide side(state);
  for (auto _ : state) {
    // Covers the whole life of one result: the query and the release of its rows handle. Our side
    // runs first in every iteration; the two are not alternated.
    side.ours([&] {
      TessoraDbErrorV1 error;
      tessoradb_error_init_v1(&error);
      std::uint64_t rows = 0;
      check(tessoradb_database_query_with_engine_v1(exported.handle(), slice(kSum), nullptr,
                                                    TESSORADB_QUERY_DUCKDB_V1, &rows, &error),
            error, "query");
      tessoradb_rows_release_v1(rows, nullptr);
    });
    side.bound([&] { reused.query(kSum); });
  }
  side.report();
  // Counts the table once per iteration although both sides scan it: 30 iterations make 3,000,000
  // items.
  state.SetItemsProcessed(state.iterations() * kAnalyticalRows);
}
BENCHMARK(BM_AnalyticalQueryExportBesideReusedHandle)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
