// Connecting to a session and running a first statement, through the
// connection owner (thread start, capture, VFS, SQLite open with the profile
// pragmas; on an empty WAL branch also the bootstrap's local commit), beside
// plain SQLite opening the same kind of file with the same pragmas and
// running the same statement. Both profiles, on an empty directory and on an
// existing database. The session's own open and close and SQLite's close
// are outside the timing. `bound_ratio` is plain SQLite's time over ours.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/session/session_connect.hpp"
#include "support/bench_support.hpp"
#include "support/session_bench.hpp"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::exec;
using tessoradb::bench::must;
using tessoradb::bench::must_succeed;
using tessoradb::bench::open_session;
using tessoradb::bench::SideBySide;
using namespace tessoradb::runtime;

constexpr const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kCount = "SELECT count(*) FROM t";

// Opens plain SQLite with the profile's pragmas and runs `sql`; the
// connection is returned open, for closing outside the timing.
sqlite3* plain_first_statement(const std::filesystem::path& path, bool wal, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open plain SQLite");
  }
  std::vector<const char*> pragmas = {
      "PRAGMA page_size=65536", wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
      "PRAGMA locking_mode=NORMAL"};
  if (wal) pragmas.push_back("PRAGMA wal_autocheckpoint=0");
  pragmas.push_back("PRAGMA synchronous=FULL");
  pragmas.push_back("PRAGMA mmap_size=0");
  for (const char* pragma : pragmas) exec(db, pragma);
  exec(db, sql);
  return db;
}

void connect_first_statement(benchmark::State& state, SqliteEngineProfile profile, bool existing) {
  const bool wal = profile == SqliteEngineProfile::WalExclusiveV1;
  BenchDirectory directory;
  const std::filesystem::path kept_session = directory.path() / "kept";
  const std::filesystem::path kept_plain = directory.path() / "kept-plain.db";
  if (existing) {
    std::filesystem::create_directories(kept_session);
    auto session = open_session(kept_session, profile);
    must(must(connect(*session)).execute(kCreate, SqliteBindings()));
    must_succeed(session->close());
    sqlite3_close(plain_first_statement(kept_plain, wal, kCreate));
  }
  const char* sql = existing ? kCount : kCreate;
  SideBySide side(state);
  std::uint64_t round = 0;
  for (auto _ : state) {
    const std::filesystem::path fresh = directory.path() / std::to_string(round++);
    std::filesystem::create_directories(fresh);
    auto session = open_session(existing ? kept_session : fresh, profile);
    side.ours([&] { must(must(connect(*session)).execute(sql, SqliteBindings())); });
    must_succeed(session->close());
    sqlite3* db = nullptr;
    side.bound(
        [&] { db = plain_first_statement(existing ? kept_plain : fresh / "plain.db", wal, sql); });
    sqlite3_close(db);
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}

void BM_ConnectFirstStatementEmptyWal(benchmark::State& state) {
  connect_first_statement(state, SqliteEngineProfile::WalExclusiveV1, false);
}
BENCHMARK(BM_ConnectFirstStatementEmptyWal)->UseManualTime();

void BM_ConnectFirstStatementExistingWal(benchmark::State& state) {
  connect_first_statement(state, SqliteEngineProfile::WalExclusiveV1, true);
}
BENCHMARK(BM_ConnectFirstStatementExistingWal)->UseManualTime();

void BM_ConnectFirstStatementEmptyRollback(benchmark::State& state) {
  connect_first_statement(state, SqliteEngineProfile::RollbackV1, false);
}
BENCHMARK(BM_ConnectFirstStatementEmptyRollback)->UseManualTime();

void BM_ConnectFirstStatementExistingRollback(benchmark::State& state) {
  connect_first_statement(state, SqliteEngineProfile::RollbackV1, true);
}
BENCHMARK(BM_ConnectFirstStatementExistingRollback)->UseManualTime();

}  // namespace
