// Analytical read snapshots beside their bounds. Opening a snapshot of 1, 4
// and 16 readers from the session's pool beside opening it cold (every
// reader started: thread, VFS, SQLite open), `bound_ratio` being cold time
// over pooled time; and one cursor reading a million rows in batches
// beside a plain SQLite step loop over the same statement on a plain copy
// of the table, `bound_ratio` being plain time over ours.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/session/analytical_read_snapshot.hpp"
#include "runtime/session/session_connect.hpp"
#include "support/bench_support.hpp"
#include "support/session_bench.hpp"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::kPiece;
using tessoradb::bench::must;
using tessoradb::bench::SideBySide;
using namespace tessoradb::runtime;

// NOT NULL and the integer fill below let the cursor loop dereference the integer of column 1
// without testing for a null first.
constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER NOT NULL)";
constexpr std::int64_t kRows = 1'000'000;

// The recursion stops once i reaches `rows`, so ids run from 1 to `rows` and v is seven times the
// id: 1,000 gives a last row of (1000, 7000). The seed row is inserted whatever the argument, so 0
// would still give one row.
std::string fill_statement(std::int64_t rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) + ") INSERT INTO t(id, v) SELECT i, i * 7 FROM n";
}

std::shared_ptr<SqliteSession> open_session(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  return tessoradb::bench::open_session(directory, SqliteEngineProfile::WalExclusiveV1);
}

void BM_SnapshotOpenPooledVersusCold(benchmark::State& state) {
  const auto readers = static_cast<std::uint64_t>(state.range(0));
  BenchDirectory directory;
  auto session = open_session(directory.path() / "session");
  SqliteSessionRuntime writer = must(connect(*session));
  must(writer.execute(kSchema, SqliteBindings()));
  must(writer.execute(fill_statement(1'000), SqliteBindings()));
  const std::shared_ptr<AnalyticalReaderPool>& pool = session->analytical_readers();

  SideBySide side(state);
  // Idle readers are taken out of the pool and closed in each iteration, outside both timed parts.
  // Without this the second iteration's cold side would find the readers that the first one
  // returned.
  for (auto _ : state) {
    // Cold: nothing idle, every reader started.
    must(close_analytical_readers(must(pool->checkout(AnalyticalReaderPool::kIdleLimit))));
    // Has to run before the pooled side, which is why the two sides do not alternate here: closing
    // this snapshot is what puts `readers` idle readers in the pool. Both sides time the close as
    // well as the open.
    side.bound([&] { must(must(open_analytical_read_snapshot(*session, readers)).close()); });
    // Pooled: the readers the cold open left behind.
    side.ours([&] { must(must(open_analytical_read_snapshot(*session, readers)).close()); });
  }
  side.report();
}
// The argument is the number of readers per snapshot.
BENCHMARK(BM_SnapshotOpenPooledVersusCold)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

void BM_CursorReadsAMillionRows(benchmark::State& state) {
  BenchDirectory directory;
  auto session = open_session(directory.path() / "session");
  SqliteSessionRuntime writer = must(connect(*session));
  must(writer.execute(kSchema, SqliteBindings()));
  must(writer.execute(fill_statement(kRows), SqliteBindings()));

  sqlite3* plain = nullptr;
  if (sqlite3_open((directory.path() / "plain.db").c_str(), &plain) != SQLITE_OK) {
    throw std::runtime_error("open plain SQLite");
  }
  // The journal mode is set first, so the table and its rows are already written through the WAL.
  // The fill is one statement, hence one transaction.
  for (const std::string& sql :
       {std::string("PRAGMA journal_mode=WAL"), std::string(kSchema), fill_statement(kRows)}) {
    if (sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(plain));
    }
  }
  constexpr const char* kRead = "SELECT id, v FROM t";

  SideBySide side(state);
  std::int64_t checksum = 0;
  for (auto _ : state) {
    // Opened and closed outside the timed part, so our side measures the cursor alone. One reader
    // is enough, and the cursor below runs on its index 0.
    AnalyticalReadSnapshot snapshot = must(open_analytical_read_snapshot(*session, 1));
    side.ours([&] {
      AnalyticalReadCursor cursor = must(snapshot.open_cursor(0, kRead, SqliteBindings()));
      std::int64_t rows = 0;
      while (cursor.is_open()) {
        AnalyticalReadBatch batch = must(cursor.next_batch(kAnalyticalBatchRowLimit));
        rows += static_cast<std::int64_t>(batch.rows.size());
        // Both sides add up v, so neither can skip fetching the column. One full pass adds 7 * (1
        // + ... + 1,000,000) = 3,500,003,500,000, far inside 64 bits even over many iterations.
        for (const SqliteRow& row : batch.rows) checksum += *row[1].as_integer();
      }
      if (rows != kRows) throw std::runtime_error("short read");
    });
    must(snapshot.close());
    side.bound([&] {
      sqlite3_stmt* statement = nullptr;
      // Prepared inside the timing, as the cursor on our side is opened inside its own. A failed
      // prepare leaves the statement null, the step then returns something other than SQLITE_ROW,
      // and the row count check below throws.
      sqlite3_prepare_v2(plain, kRead, -1, &statement, nullptr);
      std::int64_t rows = 0;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        checksum += sqlite3_column_int64(statement, 1);
      }
      sqlite3_finalize(statement);
      if (rows != kRows) throw std::runtime_error("short plain read");
    });
  }
  // Keeps the sums observable, so the compiler cannot drop the reads that feed them.
  benchmark::DoNotOptimize(checksum);
  side.report();
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_close(plain);
}
BENCHMARK(BM_CursorReadsAMillionRows)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
