// `SqliteConnection::execute` of a point SELECT and of a one-row INSERT,
// each beside the same statement run through raw sqlite3_prepare_v2, bind,
// step and finalize. The raw statements run on a plain handle over an
// identical database with the same profile pragmas but no authorizer or
// hooks (on the connection's own handle they would pay for the library's
// authorizer too). The "ratio_to_raw" counter is the cost of the
// authorizer, the hooks, insert tracking and the execution observation:
// execute's time over the raw calls' time.
//
// The INSERTs run inside one open transaction, so that no commit (and no
// fsync) hides the per-statement cost.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "support/bench_support.hpp"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::must;
using namespace tessoradb::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRows = 1'000;

constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kFill =
    "WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < 1000) "
    "INSERT INTO t(id, v) SELECT id, 'value' FROM n";

// The same rows twice: behind a configured connection and behind a plain
// handle with the WAL profile's pragmas.
struct Databases {
  Databases()
      : connection(must(SqliteConnection::open(
            SqliteConfig{(directory.path() / "library.sqlite").string(), std::nullopt}, true))) {
    must(connection.execute(kSchema, SqliteBindings()));
    must(connection.execute(kFill, SqliteBindings()));
    sqlite3_open_v2((directory.path() / "raw.sqlite").c_str(), &raw,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    for (const char* sql :
         {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
          "PRAGMA synchronous=FULL", "PRAGMA mmap_size=0", kSchema, kFill}) {
      if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(raw));
      }
    }
  }
  ~Databases() { sqlite3_close_v2(raw); }
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;

  BenchDirectory directory;
  SqliteConnection connection;
  sqlite3* raw = nullptr;
};

// The statement through the raw API; the row's text is copied out, as
// execute does.
void raw_statement(sqlite3* db, const char* sql, std::int64_t id, const char* text) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  sqlite3_bind_int64(statement, 1, id);
  if (text != nullptr) sqlite3_bind_text(statement, 2, text, -1, SQLITE_STATIC);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* value = sqlite3_column_text(statement, 0);
    std::string copy(reinterpret_cast<const char*>(value),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    benchmark::DoNotOptimize(copy);
  }
  sqlite3_finalize(statement);
}

template <class Library, class Raw>
void side_by_side(benchmark::State& state, Library library, Raw raw) {
  Clock::duration library_time{};
  Clock::duration raw_time{};
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    library(n);
    const auto middle = Clock::now();
    raw(n);
    raw_time += Clock::now() - middle;
    library_time += middle - start;
    ++n;
  }
  state.counters["ratio_to_raw"] =
      raw_time.count() > 0
          ? static_cast<double>(library_time.count()) / static_cast<double>(raw_time.count())
          : 0.0;
  state.SetItemsProcessed(state.iterations());
}

void BM_PointSelect(benchmark::State& state) {
  Databases databases;
  constexpr const char* kSql = "SELECT v FROM t WHERE id = ?";
  side_by_side(
      state,
      [&](std::int64_t n) {
        benchmark::DoNotOptimize(databases.connection.execute(
            kSql, SqliteBindings::positional({SqliteValue::integer(n % kRows + 1)})));
      },
      [&](std::int64_t n) { raw_statement(databases.raw, kSql, n % kRows + 1, nullptr); });
}
BENCHMARK(BM_PointSelect);

void BM_OneRowInsert(benchmark::State& state) {
  Databases databases;
  must(databases.connection.execute("BEGIN", SqliteBindings()));
  sqlite3_exec(databases.raw, "BEGIN", nullptr, nullptr, nullptr);
  constexpr const char* kSql = "INSERT INTO t(id, v) VALUES (?, ?)";
  side_by_side(
      state,
      [&](std::int64_t n) {
        benchmark::DoNotOptimize(databases.connection.execute(
            kSql, SqliteBindings::positional(
                      {SqliteValue::integer(n + kRows + 1), SqliteValue::text("inserted")})));
      },
      [&](std::int64_t n) { raw_statement(databases.raw, kSql, n + kRows + 1, "inserted"); });
  must(databases.connection.execute("ROLLBACK", SqliteBindings()));
  sqlite3_exec(databases.raw, "ROLLBACK", nullptr, nullptr, nullptr);
}
BENCHMARK(BM_OneRowInsert);

}  // namespace
