// Captured INSERT transactions of 1 and of 100 rows over the file store,
// through the WAL VFS and captured execution, beside the same transactions
// on plain SQLite (default VFS, 65,536-byte pages, WAL journal mode,
// synchronous=FULL) on the same disk. `bound_ratio` is the captured path's
// transactions per second over plain SQLite's (goal: at least 0.75).
//
// Two ways to reach the branch: a capture that owns it, and a capture that
// shares it through the database owner (every branch call is an owner job).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "support/bench_support.hpp"
#include "support/wal_branch.hpp"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::exec;
using tessoradb::bench::must;
using tessoradb::bench::open_wal_branch;
using tessoradb::bench::seed_wal_branch;
using tessoradb::bench::SideBySide;
using namespace tessoradb::runtime;

constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";

// Plain SQLite with the profile's pragmas: the bound.
struct PlainDatabase {
  explicit PlainDatabase(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    for (const char* sql : {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL",
                            "PRAGMA wal_autocheckpoint=0", "PRAGMA synchronous=FULL", kSchema}) {
      exec(db, sql);
    }
  }
  ~PlainDatabase() { sqlite3_close_v2(db); }
  PlainDatabase(const PlainDatabase&) = delete;
  PlainDatabase& operator=(const PlainDatabase&) = delete;

  void transaction(int rows) {
    exec(db, "BEGIN");
    for (int k = 0; k < rows; ++k) exec(db, kInsert);
    exec(db, "COMMIT");
  }

  sqlite3* db = nullptr;
};

// A branch seeded with page 0 of an empty WAL database, a capture over it
// (owned or through the database owner), its VFS and a connection.
struct CapturedDatabase {
  CapturedDatabase(const BenchDirectory& directory, bool through_owner) {
    const std::filesystem::path store = directory.path() / "local";
    seed_wal_branch(directory.path(), store);
    std::unique_ptr<WalCapture> capture;
    if (through_owner) {
      owner.emplace(must(BranchOwner<LocalBranch>::spawn(
          [store](const OwnerClient<LocalBranch>&) { return open_wal_branch(store); })));
      capture =
          must(WalCapture::with_shared_branch(BranchAccess::shared(owner->client()),
                                              WalValidation::TrustSqlite, WalDatabase::create()));
    } else {
      capture = must(WalCapture::open(must(open_wal_branch(store)), WalValidation::TrustSqlite));
    }
    const std::string path = (directory.path() / "captured.db").string();
    vfs = must(
        RegisteredWalVfs::register_shared(std::move(capture), path, WalIndexCoordinator::create()));
    connection.emplace(must(SqliteConnection::open(SqliteConfig{path, vfs->name()}, true)));
    must(execute_captured(*connection, *vfs, kSchema, SqliteBindings()));
  }
  ~CapturedDatabase() {
    if (vfs->capture().begin_checkpoint()) {
      (void)connection->close();
      (void)vfs->capture().end(true);
    }
    (void)vfs->close();
    vfs.reset();
    if (owner) (void)owner->inner()->close();
  }
  CapturedDatabase(const CapturedDatabase&) = delete;
  CapturedDatabase& operator=(const CapturedDatabase&) = delete;

  void transaction(const std::vector<StatementCall>& calls) {
    must(transact_captured(*connection, *vfs, calls, TransactionMode::Deferred));
  }

  std::optional<BranchOwner<LocalBranch>> owner;
  std::unique_ptr<RegisteredWalVfs> vfs;
  std::optional<SqliteConnection> connection;
};

void captured_transactions(benchmark::State& state, bool through_owner) {
  const int rows = static_cast<int>(state.range(0));
  BenchDirectory directory;
  CapturedDatabase captured(directory, through_owner);
  PlainDatabase plain(directory.path() / "plain.db");
  const std::vector<StatementCall> calls(static_cast<std::size_t>(rows),
                                         StatementCall(kInsert, SqliteBindings()));
  SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] { captured.transaction(calls); });
    side.bound([&] { plain.transaction(rows); });
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}

void BM_CapturedTransactionOwnedBranch(benchmark::State& state) {
  captured_transactions(state, false);
}
BENCHMARK(BM_CapturedTransactionOwnedBranch)->Arg(1)->Arg(100)->UseManualTime();

void BM_CapturedTransactionThroughOwner(benchmark::State& state) {
  captured_transactions(state, true);
}
BENCHMARK(BM_CapturedTransactionThroughOwner)->Arg(1)->Arg(100)->UseManualTime();

}  // namespace
