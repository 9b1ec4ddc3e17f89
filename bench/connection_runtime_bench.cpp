// The local database end to end through connection handles, each beside
// plain SQLite doing the same work on a local file in WAL mode with
// synchronous=FULL (the bound): small transactions through
// `transact_observed` on both profiles, four connections of one session
// writing at once beside four plain connections, and one checkpoint of a
// 64 MiB log. `bound_ratio` is plain SQLite's time over ours.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/session/session_connect.hpp"
#include "support/bench_support.hpp"
#include "support/session_bench.hpp"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::exec;
using tessoradb::bench::kPiece;
using tessoradb::bench::must;
using tessoradb::bench::SideBySide;
using namespace tessoradb::runtime;

constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)";
// The id is left out, so SQLite assigns the next rowid and the same text can be run any number of
// times, from several connections, without a key conflict.
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";
constexpr int kConnections = 4;
constexpr int kTransactionsPerWriter = 8;

// Creates the directory before handing over to the shared helper, so callers may name a path that
// does not exist yet. The inner call is qualified because an unqualified one would call this
// function again.
std::shared_ptr<SqliteSession> open_session(const std::filesystem::path& directory,
                                            SqliteEngineProfile profile) {
  std::filesystem::create_directories(directory);
  return tessoradb::bench::open_session(directory, profile);
}

// Plain SQLite in WAL mode, synchronous=FULL, 65,536-byte pages.
sqlite3* open_plain(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open plain SQLite");
  }
  // A connection that finds the file locked retries for up to 60 seconds instead of failing at
  // once with SQLITE_BUSY, which the four plain writers on one file depend on.
  sqlite3_busy_timeout(db, 60'000);
  // The page size has to come before the switch to WAL, since SQLite cannot change it once the
  // database is in WAL mode. With autocheckpoint at 0, no commit pays for a checkpoint.
  for (const char* sql : {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL",
                          "PRAGMA wal_autocheckpoint=0", "PRAGMA synchronous=FULL"}) {
    exec(db, sql);
  }
  return db;
}

void plain_transaction(sqlite3* db) {
  // IMMEDIATE takes the write lock here, so waiting for another writer happens before the insert,
  // as with TransactionMode::Immediate on the other side.
  exec(db, "BEGIN IMMEDIATE");
  exec(db, kInsert);
  exec(db, "COMMIT");
}

// Built once on first use and only read afterwards. Initialization of a local static is
// thread-safe, so the writer threads can all call this at once.
const std::vector<StatementCall>& one_insert() {
  static const std::vector<StatementCall> calls{StatementCall(kInsert, SqliteBindings())};
  return calls;
}

void observed_transactions(benchmark::State& state, SqliteEngineProfile profile) {
  BenchDirectory directory;
  auto session = open_session(directory.path() / "session", profile);
  SqliteSessionRuntime connection = must(connect(*session));
  must(connection.execute(kSchema, SqliteBindings()));
  sqlite3* plain = open_plain(directory.path() / "plain.db");
  exec(plain, kSchema);
  SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] {
      // The second member of the result tells whether a commit was observed; a round without one
      // ends the run rather than being counted.
      if (!must(connection.transact_observed(one_insert(), TransactionMode::Immediate)).second) {
        throw std::runtime_error("no commit");
      }
    });
    side.bound([&] { plain_transaction(plain); });
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
  sqlite3_close(plain);
}

void BM_TransactObservedWal(benchmark::State& state) {
  observed_transactions(state, SqliteEngineProfile::WalExclusiveV1);
}
BENCHMARK(BM_TransactObservedWal)->UseManualTime();

void BM_TransactObservedRollback(benchmark::State& state) {
  observed_transactions(state, SqliteEngineProfile::RollbackV1);
}
BENCHMARK(BM_TransactObservedRollback)->UseManualTime();

// Each iteration: four writers commit eight transactions each, at once.
void BM_FourConnectionsWritingAtOnce(benchmark::State& state) {
  BenchDirectory directory;
  auto session = open_session(directory.path() / "session", SqliteEngineProfile::WalExclusiveV1);
  // Declared after the session, so the connections are destroyed before it.
  std::vector<SqliteSessionRuntime> connections;
  // Writers wait for each other in SQLite's busy handler, as the plain
  // connections do.
  ConnectRequest waiting;
  waiting.checkpoint = CheckpointOptions{};
  waiting.owned_busy_timeout = 60'000;
  for (int k = 0; k < kConnections; ++k) {
    connections.push_back(must(connect_with_owned_busy_timeout(*session, waiting)));
  }
  must(connections[0].execute(kSchema, SqliteBindings()));
  std::vector<sqlite3*> plain;
  for (int k = 0; k < kConnections; ++k) plain.push_back(open_plain(directory.path() / "plain.db"));
  // All four handles open the same file, so creating the table through one serves the others.
  exec(plain[0], kSchema);

  SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] {
      // The threads join when this vector goes out of scope at the end of the lambda, so the timed
      // span runs from the first thread's start to the last writer's final commit.
      std::vector<std::jthread> writers;
      for (const SqliteSessionRuntime& connection : connections) {
        writers.emplace_back([&connection] {
          for (int n = 0; n < kTransactionsPerWriter; ++n) {
            must(connection.transact_observed(one_insert(), TransactionMode::Immediate));
          }
        });
      }
    });
    side.bound([&] {
      std::vector<std::jthread> writers;
      for (sqlite3* db : plain) {
        writers.emplace_back([db] {
          for (int n = 0; n < kTransactionsPerWriter; ++n) plain_transaction(db);
        });
      }
    });
  }
  side.report();
  // Each iteration counts 4 * 8 = 32 transactions per side.
  state.SetItemsProcessed(state.iterations() * kConnections * kTransactionsPerWriter);
  for (sqlite3* db : plain) sqlite3_close(db);
}
BENCHMARK(BM_FourConnectionsWritingAtOnce)->UseManualTime();

// One checkpoint of a log filled to the default soft limit (64 MiB).
void BM_CheckpointAtTheSoftLimit(benchmark::State& state) {
  BenchDirectory directory;
  // At 64 MiB this is 67,108,864 / 60,000 = 1,118 rows, rounded down.
  const std::vector<StatementCall> fill(
      CheckpointOptions::kDefaultSoftLimit / 60'000,
      StatementCall("INSERT INTO t(v) VALUES (?)", SqliteBindings::positional({SqliteValue::blob(
                                                       std::vector<std::uint8_t>(60'000, 0x5a))})));
  SideBySide side(state);
  std::uint64_t round = 0;
  for (auto _ : state) {
    // A checkpoint uses up the log it is given, so every round fills a new database in its own
    // directory.
    const std::filesystem::path here = directory.path() / std::to_string(round++);
    auto session = open_session(here, SqliteEngineProfile::WalExclusiveV1);
    // Without checkpoint options nothing checkpoints before the timed one.
    SqliteSessionRuntime connection =
        must(connect_with_options(*session, 0, std::nullopt, nullptr));
    must(connection.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", SqliteBindings()));
    must(connection.transact(fill, TransactionMode::Immediate));
    side.ours([&] { must(connection.checkpoint()); });

    sqlite3* plain = open_plain(here / "plain.db");
    exec(plain, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    exec(plain, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    // Produces blobs of the same 60,000-byte length as the bound ones above, with nothing to bind
    // per row.
    sqlite3_prepare_v2(plain, "INSERT INTO t(v) VALUES (zeroblob(60000))", -1, &insert, nullptr);
    for (std::size_t k = 0; k < fill.size(); ++k) {
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    // An unfinalized statement would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(insert);
    exec(plain, "COMMIT");
    // TRUNCATE copies the whole log into the database file and then cuts the log to zero bytes.
    side.bound([&] { exec(plain, "PRAGMA wal_checkpoint(TRUNCATE)"); });
    sqlite3_close(plain);
  }
  side.report();
  state.SetBytesProcessed(state.iterations() * CheckpointOptions::kDefaultSoftLimit);
}
// One fixed iteration keeps the library from repeating the costly untimed fill to reach its
// minimum time.
BENCHMARK(BM_CheckpointAtTheSoftLimit)->UseManualTime()->Iterations(1);

}  // namespace
