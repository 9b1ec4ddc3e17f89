// The write path as a new user meets it: a session over a directory store,
// one connection, one-row transactions through the database owner, beside
// plain SQLite with the profile's pragmas (65,536-byte pages,
// synchronous=FULL, WAL or rollback journal) in the same directory.
//
// Each benchmark runs once on the disk ($TESSORADB_BENCH_DIR, else the
// temporary directory) and once on /dev/shm: the disk is the user's view,
// tmpfs takes the flush latency out and leaves the CPU cost. Every figure is
// the median of $TESSORADB_BENCH_ROUNDS rounds; a round times its path and
// its bound alternately.
//
// The default sizes are a tenth of the full ones and the default rounds 3,
// so that a brief run stays brief; TESSORADB_BENCH_FULL=1 runs the full
// sizes named below, 5 rounds unless told otherwise.
//
// - BM_WritePathScale: per-commit time at 0, 1,000 and 10,000 unpublished
//   commits (`ours_us_N`, `plain_us_N`, `ratio_N` = plain / ours), `growth` =
//   ours at 10,000 / ours at 0; then, with the session closed, opening the
//   store and running a first statement beside reading every file of the
//   store once (`open_over_read_N`).
// - BM_StatementCount: one transaction of 1,000, 10,000 and 100,000
//   single-row INSERTs (`ours_ms_N`, `ratio_N`), `per_statement_growth` =
//   per-statement cost at 100,000 / at 10,000.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/session_connect.hpp"
#include "support/bench_support.hpp"
#include "support/session_bench.hpp"

namespace {

using tessoradb::bench::full_sizes;
using tessoradb::bench::median;
using tessoradb::bench::rounds;

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::exec;
using tessoradb::bench::must;
using tessoradb::bench::must_succeed;
using tessoradb::bench::open_session;
using tessoradb::bench::seconds_of;
using namespace tessoradb::runtime;

constexpr const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";

// 1 for the full sizes, 10 for the brief default.
std::uint64_t size_divisor() {
  return full_sizes() ? 1 : 10;
}

// Plain SQLite with the profile's pragmas: the bound.
class Plain {
 public:
  Plain(const std::filesystem::path& path, bool wal) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("open plain SQLite");
    }
    exec(db_, "PRAGMA page_size=65536");
    exec(db_, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    if (wal) exec(db_, "PRAGMA wal_autocheckpoint=0");
    exec(db_, "PRAGMA synchronous=FULL");
    exec(db_, kCreate);
    if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
      throw std::runtime_error("prepare");
    }
  }
  ~Plain() {
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  void transaction(std::size_t rows) {
    exec(db_, "BEGIN");
    for (std::size_t k = 0; k < rows; ++k) {
      if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("insert");
      sqlite3_reset(insert_);
    }
    exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Bytes of every regular file under `directory`, read once.
std::uint64_t read_every_file(const std::filesystem::path& directory) {
  std::uint64_t total = 0;
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      total += static_cast<std::uint64_t>(in.gcount());
    }
  }
  return total;
}

SqliteEngineProfile profile_of(std::int64_t arg) {
  return arg == 0 ? SqliteEngineProfile::RollbackV1 : SqliteEngineProfile::WalExclusiveV1;
}

void set_label(benchmark::State& state) {
  state.SetLabel(std::string(state.range(0) == 0 ? "rollback" : "wal") +
                 (state.range(1) == 0 ? "/disk" : "/tmpfs"));
}

void BM_WritePathScale(benchmark::State& state) {
  const SqliteEngineProfile profile = profile_of(state.range(0));
  const bool wal = profile == SqliteEngineProfile::WalExclusiveV1;
  constexpr int kPerRound = 20;
  const int n_rounds = rounds();
  for (auto _ : state) {
    BenchDirectory place(state.range(1) != 0 ? BenchDirectory::OnTmpfs : BenchDirectory::OnDisk);
    const std::filesystem::path ours_dir = place.path() / "ours";
    std::filesystem::create_directories(ours_dir);
    Plain plain(place.path() / "plain.db", wal);
    auto session = open_session(ours_dir, profile);
    std::optional<SqliteSessionRuntime> connection = must(connect(*session));
    must(connection->execute(kCreate, SqliteBindings()));
    const std::vector<StatementCall> one_row{StatementCall(kInsert, SqliteBindings())};
    std::uint64_t commits = 0;
    double ours_at_zero = 0;
    double total_ours = 0;
    const std::uint64_t largest = 10000 / size_divisor();
    for (const std::uint64_t pending : {std::uint64_t{0}, largest / 10, largest}) {
      for (; commits < pending; ++commits) {
        must(connection->transact(one_row, TransactionMode::Deferred));
      }
      std::vector<double> ours;
      std::vector<double> bound;
      for (int r = 0; r < n_rounds; ++r) {
        ours.push_back(seconds_of([&] {
                         for (int k = 0; k < kPerRound; ++k) {
                           must(connection->transact(one_row, TransactionMode::Deferred));
                         }
                       }) /
                       kPerRound);
        bound.push_back(seconds_of([&] {
                          for (int k = 0; k < kPerRound; ++k) plain.transaction(1);
                        }) /
                        kPerRound);
      }
      commits += static_cast<std::uint64_t>(n_rounds * kPerRound);
      const double ours_median = median(ours);
      const double bound_median = median(bound);
      const std::string n = std::to_string(pending);
      state.counters["ours_us_" + n] = ours_median * 1e6;
      state.counters["plain_us_" + n] = bound_median * 1e6;
      state.counters["ratio_" + n] = bound_median / ours_median;
      if (pending == 0) ours_at_zero = ours_median;
      total_ours += ours_median;
      if (pending == largest) state.counters["growth"] = ours_median / ours_at_zero;

      if (pending == 0) continue;
      // Reopen: the session closed, then open + connect + a first statement.
      must_succeed(connection->close());
      connection.reset();
      must_succeed(session->close());
      session.reset();
      std::vector<double> open;
      std::vector<double> read;
      for (int r = 0; r < n_rounds; ++r) {
        open.push_back(seconds_of([&] {
          session = open_session(ours_dir, profile);
          connection.emplace(must(connect(*session)));
          must(connection->execute("SELECT count(*) FROM t", SqliteBindings()));
        }));
        if (r + 1 < n_rounds) {
          must_succeed(connection->close());
          connection.reset();
          must_succeed(session->close());
          session.reset();
        }
        read.push_back(seconds_of([&] { benchmark::DoNotOptimize(read_every_file(ours_dir)); }));
      }
      state.counters["open_ms_" + n] = median(open) * 1e3;
      state.counters["read_ms_" + n] = median(read) * 1e3;
      state.counters["open_over_read_" + n] = median(open) / median(read);
    }
    state.SetIterationTime(total_ours);
    must_succeed(connection->close());
    connection.reset();
    must_succeed(session->close());
  }
  set_label(state);
}
BENCHMARK(BM_WritePathScale)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"wal", "tmpfs"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StatementCount(benchmark::State& state) {
  const SqliteEngineProfile profile = profile_of(state.range(0));
  const bool wal = profile == SqliteEngineProfile::WalExclusiveV1;
  const int n_rounds = rounds();
  for (auto _ : state) {
    BenchDirectory place(state.range(1) != 0 ? BenchDirectory::OnTmpfs : BenchDirectory::OnDisk);
    const std::filesystem::path ours_dir = place.path() / "ours";
    std::filesystem::create_directories(ours_dir);
    Plain plain(place.path() / "plain.db", wal);
    auto session = open_session(ours_dir, profile);
    auto connection = must(connect(*session));
    must(connection.execute(kCreate, SqliteBindings()));
    const std::size_t largest = 100000 / size_divisor();
    double per_statement_middle = 0;
    double total = 0;
    for (const std::size_t statements : {largest / 100, largest / 10, largest}) {
      const std::vector<StatementCall> calls(statements, StatementCall(kInsert, SqliteBindings()));
      std::vector<double> ours;
      std::vector<double> bound;
      for (int r = 0; r < n_rounds; ++r) {
        ours.push_back(seconds_of(
            [&] { must(connection.transact(calls, TransactionMode::Deferred)); }));
        bound.push_back(seconds_of([&] { plain.transaction(statements); }));
      }
      const double ours_median = median(ours);
      const std::string n = std::to_string(statements);
      state.counters["ours_ms_" + n] = ours_median * 1e3;
      state.counters["plain_ms_" + n] = median(bound) * 1e3;
      state.counters["ratio_" + n] = median(bound) / ours_median;
      const double per_statement = ours_median / static_cast<double>(statements);
      if (statements == largest / 10) per_statement_middle = per_statement;
      if (statements == largest) {
        state.counters["per_statement_growth"] = per_statement / per_statement_middle;
      }
      total += ours_median;
    }
    state.SetIterationTime(total);
    must_succeed(connection.close());
    must_succeed(session->close());
  }
  set_label(state);
}
BENCHMARK(BM_StatementCount)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"wal", "tmpfs"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
