// One large blob written and read back through the application interface,
// beside plain SQLite doing the same in the same run (WAL, 64 KiB pages,
// synchronous FULL, so both make the commit durable).
//
// - LargeValue/<MiB>: a fresh database without a remote takes one INSERT
//   of a blob of that size, then one SELECT reads it back (the value's
//   bytes are compared with what went in). Counters: `insert_mb_s` and
//   `sqlite_insert_mb_s`, `insert_ratio` (our speed over SQLite's: the goal
//   is at least 0.25, and 100 MB/s, at 128 MiB); `read_mb_s`,
//   `sqlite_read_mb_s` and `read_ratio` (goal 0.5); `peak_rss_over_value`,
//   the process's peak resident memory during our INSERT over the value's
//   size, the host's own copy of the value included (goal 3), with
//   `peak_rss_mib` beside it.
// - Where the memory is, each the process's resident size over the value's
//   size, in the first iteration (later ones start with what the allocator
//   kept of earlier ones): `before_insert` (the host's copy and the process
//   as it stood), `after_insert` (what stays once the INSERT returned),
//   `peak_read` (the highest point while the SELECT runs and its value is
//   taken) and `holding_rows` (with the result still held, before its
//   release).
//
// Sizes 1, 16 and 128 MiB; the brief run (TESSORADB_BENCH_BRIEF=1) stops at
// 16. On disk (TESSORADB_BENCH_DIR names another place); LargeValueTmpfs
// runs the same on /dev/shm, where flush latency does not hide the copies.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"

namespace {

namespace fs = std::filesystem;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::slice;

constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resets the process's peak resident size to its current one (Linux 4.0+).
void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
double status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) * 1024.0;
  }
  return 0;
}

// The process's peak resident size since the last reset, in bytes.
double peak_resident_bytes() { return status_bytes("VmHWM:"); }
double resident_bytes() { return status_bytes("VmRSS:"); }

std::vector<std::uint8_t> value_of(std::size_t size) {
  std::vector<std::uint8_t> value(size);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    value[i] = static_cast<std::uint8_t>(state);
  }
  return value;
}

struct Timings {
  double insert_s = 0;
  double read_s = 0;
  double peak_rss = 0;
  double rss_before_insert = 0;
  double rss_after_insert = 0;
  double peak_rss_read = 0;
  double rss_holding_rows = 0;
};

Timings ours(const fs::path& path, const std::vector<std::uint8_t>& value) {
  Timings timings;
  tessoradb::bench::ApplicationDatabase database(path, 0);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  check(tessoradb_database_execute_v1(database.handle(), slice("CREATE TABLE b(v BLOB)"), nullptr,
                                      &result, sizeof result, &error),
        error, "create");

  TessoraDbBindingV1 item;
  tessoradb_binding_init_v1(&item);
  item.value.kind = TESSORADB_VALUE_BLOB_V1;
  item.value.data = value.data();
  item.value.length = value.size();
  TessoraDbBindingsV1 bindings;
  tessoradb_bindings_init_v1(&bindings);
  bindings.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
  bindings.items = &item;
  bindings.count = 1;
  timings.rss_before_insert = resident_bytes();
  reset_peak_resident();
  auto start = std::chrono::steady_clock::now();
  check(tessoradb_database_execute_v1(database.handle(), slice("INSERT INTO b VALUES (?1)"),
                                      &bindings, &result, sizeof result, &error),
        error, "insert");
  timings.insert_s = seconds_since(start);
  timings.peak_rss = peak_resident_bytes();
  timings.rss_after_insert = resident_bytes();

  reset_peak_resident();
  start = std::chrono::steady_clock::now();
  std::uint64_t rows = 0;
  check(tessoradb_database_query_v1(database.handle(), slice("SELECT v FROM b"), nullptr, &rows,
                                    &error),
        error, "query");
  TessoraDbValueV1 read;
  tessoradb_value_init_v1(&read);
  check(tessoradb_rows_value_v1(rows, 0, 0, &read, sizeof read, &error), error, "value");
  timings.read_s = seconds_since(start);
  timings.peak_rss_read = peak_resident_bytes();
  timings.rss_holding_rows = resident_bytes();
  const bool same = read.kind == TESSORADB_VALUE_BLOB_V1 && read.length == value.size() &&
                    std::memcmp(read.data, value.data(), value.size()) == 0;
  check(tessoradb_rows_release_v1(rows, &error), error, "rows release");
  if (!same) throw std::runtime_error("the blob read back differs");
  return timings;
}

void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

Timings plain_sqlite(const fs::path& path, const std::vector<std::uint8_t>& value) {
  Timings timings;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  sqlite_exec(db, "PRAGMA page_size = 65536");
  sqlite_exec(db, "PRAGMA journal_mode = WAL");
  sqlite_exec(db, "PRAGMA synchronous = FULL");
  sqlite_exec(db, "CREATE TABLE b(v BLOB)");
  auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO b VALUES (?1)", -1, &insert, nullptr);
  sqlite3_bind_blob64(insert, 1, value.data(), value.size(), SQLITE_STATIC);
  const int inserted = sqlite3_step(insert);
  sqlite3_finalize(insert);
  timings.insert_s = seconds_since(start);
  if (inserted != SQLITE_DONE) throw std::runtime_error("sqlite insert");

  start = std::chrono::steady_clock::now();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM b", -1, &select, nullptr);
  bool same = false;
  if (sqlite3_step(select) == SQLITE_ROW) {
    const void* data = sqlite3_column_blob(select, 0);
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
    timings.read_s = seconds_since(start);
    same = length == value.size() && std::memcmp(data, value.data(), length) == 0;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (!same) throw std::runtime_error("sqlite read back differs");
  return timings;
}

void large_value(benchmark::State& state, BenchDirectory::Place place) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  if (tessoradb::bench::brief_run() && state.range(0) > 16) {
    state.SkipWithError("skipped in the brief run");
    return;
  }
  const std::vector<std::uint8_t> value = value_of(size);
  Timings mine;
  Timings plain;
  double iterations = 0;
  for (auto _ : state) {
    BenchDirectory directory(place);
    try {
      const Timings a = ours(directory.path() / "db", value);
      const Timings b = plain_sqlite(directory.path() / "plain.db", value);
      mine.insert_s += a.insert_s;
      mine.read_s += a.read_s;
      mine.peak_rss = std::max(mine.peak_rss, a.peak_rss);
      if (iterations == 0) {
        mine.rss_before_insert = a.rss_before_insert;
        mine.rss_after_insert = a.rss_after_insert;
        mine.peak_rss_read = a.peak_rss_read;
        mine.rss_holding_rows = a.rss_holding_rows;
      }
      plain.insert_s += b.insert_s;
      plain.read_s += b.read_s;
      iterations += 1;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  const double mb = static_cast<double>(size) / 1e6 * iterations;
  state.counters["insert_mb_s"] = mb / mine.insert_s;
  state.counters["sqlite_insert_mb_s"] = mb / plain.insert_s;
  state.counters["insert_ratio"] = plain.insert_s / mine.insert_s;
  state.counters["read_mb_s"] = mb / mine.read_s;
  state.counters["sqlite_read_mb_s"] = mb / plain.read_s;
  state.counters["read_ratio"] = plain.read_s / mine.read_s;
  state.counters["peak_rss_mib"] = mine.peak_rss / kMiB;
  state.counters["peak_rss_over_value"] = mine.peak_rss / static_cast<double>(size);
  state.counters["before_insert"] = mine.rss_before_insert / static_cast<double>(size);
  state.counters["after_insert"] = mine.rss_after_insert / static_cast<double>(size);
  state.counters["peak_read"] = mine.peak_rss_read / static_cast<double>(size);
  state.counters["holding_rows"] = mine.rss_holding_rows / static_cast<double>(size);
}

void on_disk(benchmark::State& state) { large_value(state, BenchDirectory::OnDisk); }
void on_tmpfs(benchmark::State& state) { large_value(state, BenchDirectory::OnTmpfs); }

}  // namespace

BENCHMARK(on_disk)
    ->Name("LargeValue")
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(on_tmpfs)
    ->Name("LargeValueTmpfs")
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
