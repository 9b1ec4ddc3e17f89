// What a database keeps on disk for a host that autocommits each edit of one
// short row, through the application interface with default options, beside
// plain SQLite with the same 64 KiB pages in WAL mode doing the same work:
//
// - RemotelessCommits: a database without a remote takes N single-row
//   INSERTs. Counters: `all_accepted` (1 when every INSERT was accepted and
//   every row is there after reopening), `bytes_per_commit` of the local
//   directory and `sqlite_bytes_per_commit` of plain SQLite's files,
//   `close_ms` (closing after the commits), `reopen_ms` (open, first query
//   and close) and `sqlite_reopen_ms`; `recipe_kib_held`, the recipes the
//   process holds once the commits are in (`Recipe::held_bytes`), and
//   `heap_mib`, the heap the process has in use then (malloc's count, which
//   unlike the resident size does not depend on what the allocator returned
//   to the system): what the pending commits cost in memory while the
//   database stays open.
// - SyncedCommits: over a directory remote, N commits synchronised every
//   250. Counters: `local_mib` (the local directory afterwards), `bucket_mib`,
//   `reopen_ms`.
// - BulkLoad: a database without a remote takes R rows of about 30 bytes
//   in 100 transactions, beside plain SQLite (64 KiB pages, WAL) doing the
//   same. Counters: `local_mib` of the directory once closed,
//   `sqlite_mib`, `local_over_sqlite`.
// - PendingOpen: over a remote, open and first query with P commits pending
//   (`pending_ms`) beside the same database once they are published
//   (`published_ms`); `pending_over_published`.
// - HistoryReopen: a database without a remote takes H single-row INSERTs,
//   then is reopened: `reopen_ms` (open and a first `SELECT count(*)`), beside
//   `reference_reopen_ms`, the same for H / 100 commits, and
//   `reopen_over_reference`; `read_all_ms`, a `SELECT body` of every note
//   after that (the host given a million rows); `resident_mib` and
//   `heap_mib` with the reopened database open and its first query
//   answered (after the writer's freed memory went back to
//   the system, as in a fresh process); `peak_mib`, the process's highest
//   resident size over the whole row, writing included, and
//   `open_peak_mib` the same until the first query has answered (before
//   the host is given every row); `bytes_per_commit`.
//   H is 1,000,000 (what a user keeps for years), 2,000 in a brief run.
//   TESSORADB_BENCH_HISTORY_KEEP names a directory where both databases
//   are written once and kept, so that later runs (a profile of the reopen)
//   only reopen them; `peak_mib` then covers the reopens only.
// - LongTransactionReopen: a database without a remote holding one pending
//   transaction of S statements (INSERTs of a note) is reopened:
//   `reopen_ms` (open and a first `SELECT count(*)`, apart in `open_ms`
//   and `first_query_ms`), `first_commit_ms` (a one-row commit right after:
//   a call on the database owner while the open's background work may
//   still run), `resident_mib` and `open_peak_mib` then, `local_mib`. S is 200,000, 2,000 in a brief run;
//   TESSORADB_BENCH_HISTORY_KEEP keeps it too.
// - LongRevisionFirstWrite: over a directory remote, a database publishes
//   one transaction of S statements, so that its head revision holds it,
//   and is reopened for a one-row commit (pulled:1, another database
//   that pulled the revision is): `open_ms`, `first_write_ms` (the
//   commit, its connection attached over that revision),
//   `reopen_and_write_ms`, `bucket_mib`. S is 100,000, 2,000 in a brief run.
//
// Sizes (but HistoryReopen's): the brief default (what CI runs) is N = 5,000, 1,000 synchronised
// and P = 1,000, and R = 100,000; TESSORADB_BENCH_FULL=1 runs 100,000,
// 5,000 and 10,000, and R = 1,000,000. One
// iteration each, on disk (TESSORADB_BENCH_DIR names another place).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/domain/local_commit.hpp"
#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"

namespace {

namespace fs = std::filesystem;
using tessoradb::bench::ApplicationRemote;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::full_sizes;
using tessoradb::bench::size_for_run;
using tessoradb::bench::slice;

constexpr std::string_view kInsert = "INSERT INTO notes(body) VALUES (?1)";
// About thirty bytes, as a short note is.
constexpr std::string_view kNote = "a short note of about 30 bytes";

std::uint64_t directory_bytes(const fs::path& directory) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The heap the process has in use, in MiB, over every arena: what the
// arenas hold from the system less what they hold free, plus mapped blocks
// (the totals that end malloc_info's report).
double heap_in_use_mib() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0;
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  // The last element of this form, as a number.
  auto last = [&](std::string_view element) -> double {
    const std::size_t at = report.rfind(element);
    if (at == std::string::npos) return 0;
    const std::size_t value = report.find("size=\"", at);
    if (value == std::string::npos) return 0;
    return std::stod(report.substr(value + 6));
  };
  const double in_use = last("<system type=\"current\"") - last("<total type=\"fast\"") -
                        last("<total type=\"rest\"") + last("<total type=\"mmap\"");
  return in_use / (1024.0 * 1024.0);
}

double milliseconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

class Database : public tessoradb::bench::ManualNotesDatabase {
 public:
  using ManualNotesDatabase::ManualNotesDatabase;

  // `count` INSERTs of kNote in one transaction.
  void insert_in_one_transaction(std::uint64_t count) const {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t transaction = 0;
    check(tessoradb_database_transaction_begin_v1(handle_, 1, &transaction, &error), error,
          "begin");
    const tessoradb::bench::OneBinding binding(kNote);
    for (std::uint64_t i = 0; i < count; ++i) {
      TessoraDbExecuteResultV1 result;
      tessoradb_execute_result_init_v1(&result);
      check(tessoradb_transaction_execute_v1(transaction, slice(kInsert), binding.get(), &result,
                                             sizeof result, &error),
            error, "transaction execute");
    }
    check(tessoradb_transaction_commit_v1(transaction, &error), error, "commit");
    check(tessoradb_transaction_release_v1(transaction, &error), error, "release");
  }

  // The notes as `SELECT count(*)` counts them: a first query that reads
  // the table without handing a million rows to the host.
  std::uint64_t count_notes() const {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    check(tessoradb_database_query_v1(handle_, slice("SELECT count(*) FROM notes"), nullptr, &rows,
                                      &error),
          error, "query");
    TessoraDbValueV1 value;
    const std::int32_t read = tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error);
    tessoradb_rows_release_v1(rows, nullptr);
    check(read, error, "count value");
    if (value.kind != TESSORADB_VALUE_INTEGER_V1 || value.integer_value < 0) {
      throw std::runtime_error("count(*) gave no count");
    }
    return static_cast<std::uint64_t>(value.integer_value);
  }
};

// `count` INSERTs, synchronised every `every` commits when given.
void insert_notes(const Database& database, std::uint64_t count, std::uint64_t every = 0) {
  database.execute("CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body TEXT)");
  for (std::uint64_t i = 1; i <= count; ++i) {
    database.execute(kInsert, kNote);
    if (every != 0 && i % every == 0) database.sync();
  }
}

void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

// A plain SQLite database with 64 KiB pages in WAL mode, holding the
// notes table both workloads insert into.
sqlite3* open_sqlite_notes(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  sqlite_exec(db, "PRAGMA page_size = 65536");
  sqlite_exec(db, "PRAGMA journal_mode = WAL");
  sqlite_exec(db, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
  return db;
}

// Plain SQLite, 64 KiB pages, WAL, the same INSERTs; answers the row count
// after reopening and the time of that reopen and count.
std::uint64_t sqlite_notes(const fs::path& path, std::uint64_t count, double& reopen_ms) {
  sqlite3* db = open_sqlite_notes(path);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsert.data(), static_cast<int>(kInsert.size()), &insert, nullptr);
  for (std::uint64_t i = 0; i < count; ++i) {
    sqlite3_bind_text(insert, 1, kNote.data(), static_cast<int>(kNote.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::uint64_t rows = 0;
  reopen_ms = milliseconds_of([&] {
    sqlite3* again = nullptr;
    sqlite3_open(path.c_str(), &again);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(again, "SELECT body FROM notes", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) ++rows;
    sqlite3_finalize(select);
    sqlite3_close(again);
  });
  return rows;
}

void remoteless_commits(benchmark::State& state) {
  const std::uint64_t commits = full_sizes() ? 100'000 : 5'000;
  for (auto _ : state) {
    BenchDirectory directory;
    try {
      // Close is timed on its own: it finishes a local compaction the
      // commits left in flight, which the next open would otherwise redo.
      double close_ms = 0;
      double recipe_kib = 0;
      double heap_mib = 0;
      {
        std::optional<Database> database(std::in_place, directory.path() / "db", 0);
        insert_notes(*database, commits);
        recipe_kib = static_cast<double>(tessoradb::runtime::Recipe::held_bytes()) / 1024.0;
        heap_mib = heap_in_use_mib();
        close_ms = milliseconds_of([&] { database.reset(); });
      }
      std::uint64_t rows = 0;
      double reopen_ms = milliseconds_of([&] {
        Database database(directory.path() / "db", 0);
        rows = database.count_rows();
      });
      const std::uint64_t bytes = directory_bytes(directory.path() / "db");
      double sqlite_reopen_ms = 0;
      fs::create_directories(directory.path() / "plain");
      const std::uint64_t sqlite_rows =
          sqlite_notes(directory.path() / "plain" / "notes.db", commits, sqlite_reopen_ms);
      const std::uint64_t sqlite_bytes = directory_bytes(directory.path() / "plain");
      state.counters["all_accepted"] = rows == commits ? 1 : 0;
      state.counters["sqlite_all_there"] = sqlite_rows == commits ? 1 : 0;
      state.counters["bytes_per_commit"] =
          static_cast<double>(bytes) / static_cast<double>(commits);
      state.counters["local_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
      state.counters["sqlite_bytes_per_commit"] =
          static_cast<double>(sqlite_bytes) / static_cast<double>(commits);
      state.counters["close_ms"] = close_ms;
      state.counters["reopen_ms"] = reopen_ms;
      state.counters["sqlite_reopen_ms"] = sqlite_reopen_ms;
      state.counters["recipe_kib_held"] = recipe_kib;
      state.counters["heap_mib"] = heap_mib;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

void synced_commits(benchmark::State& state) {
  const std::uint64_t commits = full_sizes() ? 5'000 : 1'000;
  for (auto _ : state) {
    BenchDirectory directory;
    try {
      ApplicationRemote remote(directory.path() / "bucket");
      {
        Database database(directory.path() / "db", remote.handle());
        insert_notes(database, commits, 250);
      }
      std::uint64_t rows = 0;
      const double reopen_ms = milliseconds_of([&] {
        Database database(directory.path() / "db", remote.handle());
        rows = database.count_rows();
      });
      state.counters["all_there"] = rows == commits ? 1 : 0;
      state.counters["local_mib"] =
          static_cast<double>(directory_bytes(directory.path() / "db")) / (1024.0 * 1024.0);
      state.counters["bucket_mib"] =
          static_cast<double>(directory_bytes(directory.path() / "bucket")) / (1024.0 * 1024.0);
      state.counters["reopen_ms"] = reopen_ms;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

// Plain SQLite, 64 KiB pages, WAL, the same rows in the same transactions.
void sqlite_bulk(const fs::path& path, std::uint64_t rows, std::uint64_t transactions) {
  sqlite3* db = open_sqlite_notes(path);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsert.data(), static_cast<int>(kInsert.size()), &insert, nullptr);
  for (std::uint64_t t = 0; t < transactions; ++t) {
    sqlite_exec(db, "BEGIN");
    for (std::uint64_t i = 0; i < rows / transactions; ++i) {
      sqlite3_bind_text(insert, 1, kNote.data(), static_cast<int>(kNote.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite_exec(db, "COMMIT");
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

void bulk_load(benchmark::State& state) {
  const std::uint64_t rows = full_sizes() ? 1'000'000 : 100'000;
  constexpr std::uint64_t kTransactions = 100;
  for (auto _ : state) {
    BenchDirectory directory;
    try {
      {
        Database database(directory.path() / "db", 0);
        database.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
        for (std::uint64_t t = 0; t < kTransactions; ++t) {
          database.insert_in_one_transaction(rows / kTransactions);
        }
      }
      const double local = static_cast<double>(directory_bytes(directory.path() / "db"));
      fs::create_directories(directory.path() / "plain");
      sqlite_bulk(directory.path() / "plain" / "notes.db", rows, kTransactions);
      const double plain = static_cast<double>(directory_bytes(directory.path() / "plain"));
      state.counters["local_mib"] = local / (1024.0 * 1024.0);
      state.counters["sqlite_mib"] = plain / (1024.0 * 1024.0);
      state.counters["local_over_sqlite"] = local / plain;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

void pending_open(benchmark::State& state) {
  const std::uint64_t pending = full_sizes() ? 10'000 : 1'000;
  for (auto _ : state) {
    BenchDirectory directory;
    try {
      ApplicationRemote remote(directory.path() / "bucket");
      {
        Database database(directory.path() / "db", remote.handle());
        insert_notes(database, pending);
      }
      auto open_and_count = [&] {
        std::uint64_t rows = 0;
        const double ms = milliseconds_of([&] {
          Database database(directory.path() / "db", remote.handle());
          rows = database.count_rows();
        });
        if (rows != pending) throw std::runtime_error("rows missing");
        return ms;
      };
      const double pending_ms = open_and_count();
      {
        Database database(directory.path() / "db", remote.handle());
        database.sync();
      }
      const double published_ms = open_and_count();
      state.counters["pending_ms"] = pending_ms;
      state.counters["published_ms"] = published_ms;
      state.counters["pending_over_published"] = pending_ms / published_ms;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"), or 0.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;  // in kB
    }
  }
  return 0;
}

// Starts the process's highest resident size afresh from its present one.
void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Reopened {
  double ms = 0;
  double resident_mib = 0;
  double heap_mib = 0;
  double read_all_ms = 0;
  // The process's highest resident size until then.
  double peak_mib = 0;
};

// Writes `commits` notes to a fresh database at `path`, closes it, and
// reopens it for its first query, measured while it is open.
Reopened write_and_reopen(const fs::path& path, std::uint64_t commits, bool kept) {
  const fs::path written = path.string() + ".written";
  if (!kept || !fs::exists(written)) {
    {
      Database database(path, 0);
      insert_notes(database, commits);
    }
    if (kept) std::ofstream{written} << commits;
  }
  // What the writer freed goes back to the system, as a fresh process
  // would start without it.
  malloc_trim(0);
  Reopened reopened;
  std::optional<Database> database;
  std::uint64_t rows = 0;
  reopened.ms = milliseconds_of([&] {
    database.emplace(path, 0);
    rows = database->count_notes();
  });
  if (rows != commits) throw std::runtime_error("rows missing after reopen");
  reopened.resident_mib = status_mib("VmRSS");
  reopened.heap_mib = heap_in_use_mib();
  reopened.peak_mib = status_mib("VmHWM");
  // Every row read back, neither timed nor counted in the memory figures:
  // materialising a million rows for the host is that query's cost, not
  // the reopen's.
  std::uint64_t read = 0;
  reopened.read_all_ms = milliseconds_of([&] { read = database->count_rows(); });
  if (read != commits) throw std::runtime_error("rows unreadable after reopen");
  return reopened;
}

void history_reopen(benchmark::State& state) {
  const std::uint64_t commits = size_for_run<std::uint64_t>(1'000'000, 2'000);
  for (auto _ : state) {
    BenchDirectory scratch;
    const char* keep = std::getenv("TESSORADB_BENCH_HISTORY_KEEP");
    const fs::path directory = keep != nullptr ? fs::path(keep) : scratch.path();
    try {
      fs::create_directories(directory);
      reset_peak_resident();
      const Reopened reference =
          write_and_reopen(directory / "reference", commits / 100, keep != nullptr);
      const Reopened reopened = write_and_reopen(directory / "db", commits, keep != nullptr);
      state.counters["reopen_ms"] = reopened.ms;
      state.counters["reference_reopen_ms"] = reference.ms;
      state.counters["reopen_over_reference"] = reopened.ms / reference.ms;
      state.counters["read_all_ms"] = reopened.read_all_ms;
      state.counters["resident_mib"] = reopened.resident_mib;
      state.counters["heap_mib"] = reopened.heap_mib;
      state.counters["peak_mib"] = status_mib("VmHWM");
      state.counters["open_peak_mib"] = reopened.peak_mib;
      state.counters["bytes_per_commit"] =
          static_cast<double>(directory_bytes(directory / "db")) / static_cast<double>(commits);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

// A database without a remote holding one pending transaction of S
// statements, reopened for a first query.
void long_transaction_reopen(benchmark::State& state) {
  const std::uint64_t statements = size_for_run<std::uint64_t>(200'000, 2'000);
  for (auto _ : state) {
    BenchDirectory scratch;
    const char* keep = std::getenv("TESSORADB_BENCH_HISTORY_KEEP");
    const fs::path directory = keep != nullptr ? fs::path(keep) : scratch.path();
    const fs::path path = directory / "long-transaction";
    const fs::path written = path.string() + ".written";
    try {
      fs::create_directories(directory);
      if (keep == nullptr || !fs::exists(written)) {
        Database database(path, 0);
        database.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
        database.insert_in_one_transaction(statements);
        if (keep != nullptr) std::ofstream{written} << statements;
      }
      malloc_trim(0);
      reset_peak_resident();
      std::optional<Database> database;
      std::uint64_t rows = 0;
      const double open_ms = milliseconds_of([&] { database.emplace(path, 0); });
      const double query_ms = milliseconds_of([&] { rows = database->count_notes(); });
      if (rows != statements) throw std::runtime_error("rows missing after reopen");
      const double commit_ms = milliseconds_of(
          [&] { database->execute("UPDATE notes SET body = ?1 WHERE id = 1", "an edited note"); });
      state.counters["reopen_ms"] = open_ms + query_ms;
      state.counters["open_ms"] = open_ms;
      state.counters["first_query_ms"] = query_ms;
      state.counters["first_commit_ms"] = commit_ms;
      state.counters["resident_mib"] = status_mib("VmRSS");
      state.counters["open_peak_mib"] = status_mib("VmHWM");
      state.counters["local_mib"] = static_cast<double>(directory_bytes(path)) / (1024.0 * 1024.0);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

// A database over a directory remote whose head revision holds one
// transaction of S statements (its own, published), reopened for a first
// write.
void long_revision_first_write(benchmark::State& state) {
  const std::uint64_t statements = size_for_run<std::uint64_t>(100'000, 2'000);
  for (auto _ : state) {
    BenchDirectory directory;
    try {
      ApplicationRemote remote(directory.path() / "bucket");
      const fs::path path = directory.path() / "db";
      {
        Database database(path, remote.handle());
        database.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
        database.insert_in_one_transaction(statements);
        database.sync();
      }
      // Another database that pulled the revision, when asked.
      const bool pulled = state.range(0) == 1;
      const fs::path reopened = pulled ? directory.path() / "puller" : path;
      if (pulled) {
        Database puller(reopened, remote.handle());
        puller.sync();
        if (puller.count_notes() != statements) throw std::runtime_error("rows not pulled");
      }
      std::optional<Database> database;
      const double open_ms =
          milliseconds_of([&] { database.emplace(reopened, remote.handle()); });
      const double write_ms = milliseconds_of(
          [&] { database->execute("UPDATE notes SET body = ?1 WHERE id = 1", "an edited note"); });
      if (database->count_notes() != statements) throw std::runtime_error("rows missing");
      state.counters["open_ms"] = open_ms;
      state.counters["first_write_ms"] = write_ms;
      state.counters["reopen_and_write_ms"] = open_ms + write_ms;
      state.counters["bucket_mib"] =
          static_cast<double>(directory_bytes(directory.path() / "bucket")) / (1024.0 * 1024.0);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(remoteless_commits)
    ->Name("LocalFootprint/RemotelessCommits")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(synced_commits)
    ->Name("LocalFootprint/SyncedCommits")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bulk_load)->Name("LocalFootprint/BulkLoad")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pending_open)
    ->Name("LocalFootprint/PendingOpen")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(history_reopen)
    ->Name("LocalFootprint/HistoryReopen")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(long_transaction_reopen)
    ->Name("LocalFootprint/LongTransactionReopen")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(long_revision_first_write)
    ->Name("LocalFootprint/LongRevisionFirstWrite")
    ->ArgName("pulled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
