// The rollback profile's commit path and cold reads of both profiles, each
// beside plain SQLite on the same disk.
//
// BM_RollbackCapturedInsert: one-row INSERT transactions through captured
// execution, the rollback VFS and a branch on its database owner, beside
// plain SQLite (default VFS, 65,536-byte pages, "PRAGMA journal_mode=DELETE",
// "PRAGMA synchronous=FULL"). `bound_ratio` is the captured path's
// transactions per second over plain SQLite's.
//
// BM_ColdPointLookup/{0 rollback, 1 WAL}: a point lookup by rowid after
// SQLite released its page cache, so every page it needs comes from the
// capture: in both profiles each one is a database-owner round trip, and the
// rollback profile also asks the branch for the page count. Plain SQLite
// with the same profile reads the same pages from the operating system's
// cache.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "runtime/capture/rollback_vfs.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/bench_support.hpp"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::kNoCompaction;
using tessoradb::bench::kPiece;
using tessoradb::bench::must;
using tessoradb::bench::SideBySide;
using namespace tessoradb::runtime;

constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";
// Enough rows for a table of several pages and an index level above them.
constexpr int kLookupRows = 4000;
constexpr const char* kFill =
    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 4000) "
    "INSERT INTO t(v) SELECT printf('%0200d', k) FROM n";
constexpr const char* kLookup = "SELECT v FROM t WHERE id = ?";

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

Result<std::unique_ptr<LocalBranch>> open_branch(const std::filesystem::path& path, bool wal) {
  auto store = FilesystemLocalStorage::open_with_threshold(path, kNoCompaction);
  if (!store) return std::unexpected(std::move(store.error()));
  return LocalBranch::open(std::move(*store),
                           BranchOpenOptions{*ClientId::parse(std::string_view("bench-client")),
                                             std::uint64_t{1} << 40, kPiece, 100, std::nullopt,
                                             wal ? SqliteEngineProfile::WalExclusiveV1
                                                 : SqliteEngineProfile::RollbackV1});
}

// Plain SQLite with a profile's pragmas: the bound.
struct PlainDatabase {
  PlainDatabase(const std::filesystem::path& path, bool wal) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec(db, "PRAGMA page_size=65536");
    exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    exec(db, "PRAGMA synchronous=FULL");
    exec(db, kSchema);
  }
  ~PlainDatabase() {
    sqlite3_finalize(lookup);
    sqlite3_close_v2(db);
  }
  PlainDatabase(const PlainDatabase&) = delete;
  PlainDatabase& operator=(const PlainDatabase&) = delete;

  void find(std::int64_t id) {
    if (!lookup) sqlite3_prepare_v2(db, kLookup, -1, &lookup, nullptr);
    sqlite3_db_release_memory(db);
    sqlite3_bind_int64(lookup, 1, id);
    if (sqlite3_step(lookup) != SQLITE_ROW) throw std::runtime_error("plain lookup found no row");
    sqlite3_reset(lookup);
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
};

// A session connection of either profile over a branch on its database
// owner; a WAL branch is bootstrapped first, as a new session does.
struct CapturedDatabase {
  CapturedDatabase(const BenchDirectory& directory, bool wal_profile) : wal(wal_profile) {
    const std::filesystem::path store = directory.path() / "local";
    path = (directory.path() / "captured.db").string();
    owner.emplace(
        must(BranchOwner<LocalBranch>::spawn([store, wal_profile](const OwnerClient<LocalBranch>&) {
          return open_branch(store, wal_profile);
        })));
    if (wal) {
      bootstrap();
      auto capture = must(WalCapture::with_shared_branch(access(), WalValidation::TrustSqlite,
                                                         WalDatabase::create()));
      wal_vfs = must(RegisteredWalVfs::register_shared(std::move(capture), path,
                                                       WalIndexCoordinator::create()));
      connection.emplace(must(SqliteConnection::open(SqliteConfig{path, wal_vfs->name()}, true)));
    } else {
      auto capture = must(RollbackCapture::with_shared_branch(access()));
      rollback_vfs = must(RegisteredRollbackVfs::register_capture(std::move(capture), path));
      connection.emplace(
          must(SqliteConnection::open(SqliteConfig{path, rollback_vfs->name()}, false)));
    }
    run(kSchema);
  }
  ~CapturedDatabase() {
    if (wal_vfs && wal_vfs->capture().begin_checkpoint()) {
      (void)connection->close();
      (void)wal_vfs->capture().end(true);
    } else {
      (void)connection->close();
    }
    if (wal_vfs) (void)wal_vfs->close();
    if (rollback_vfs) (void)rollback_vfs->close();
    wal_vfs.reset();
    rollback_vfs.reset();
    (void)owner->inner()->close();
  }
  CapturedDatabase(const CapturedDatabase&) = delete;
  CapturedDatabase& operator=(const CapturedDatabase&) = delete;

  BranchAccess access() const { return BranchAccess::shared(owner->client()); }
  SqliteCaptureVfs& vfs() {
    if (wal_vfs) return *wal_vfs;
    return *rollback_vfs;
  }
  SqliteRows run(const char* sql, const SqliteBindings& bindings = SqliteBindings()) {
    return must(execute_captured(*connection, vfs(), sql, bindings));
  }

  void bootstrap() {
    auto capture = must(RollbackCapture::with_shared_branch(access()));
    auto registered = must(RegisteredRollbackVfs::register_capture(std::move(capture), path));
    {
      auto bare = must(SqliteConnection::open_unconfigured(SqliteConfig{path, registered->name()}));
      must(registered->capture().begin());
      must(bare.configure_with(true, registered->capture(),
                               must(encode_bindings(SqliteBindings()))));
      must(registered->capture().end(true));
      must(bare.close());
    }
    must(registered->close());
  }

  void find(std::int64_t id) {
    sqlite3_db_release_memory(connection->handle());
    if (run(kLookup, SqliteBindings::positional({SqliteValue::integer(id)})).rows.size() != 1) {
      throw std::runtime_error("captured lookup found no row");
    }
  }

  bool wal;
  std::string path;
  std::optional<BranchOwner<LocalBranch>> owner;
  std::unique_ptr<RegisteredWalVfs> wal_vfs;
  std::unique_ptr<RegisteredRollbackVfs> rollback_vfs;
  std::optional<SqliteConnection> connection;
};

void BM_RollbackCapturedInsert(benchmark::State& state) {
  BenchDirectory directory;
  CapturedDatabase captured(directory, false);
  PlainDatabase plain(directory.path() / "plain.db", false);
  SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] { captured.run(kInsert); });
    side.bound([&] { exec(plain.db, kInsert); });
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RollbackCapturedInsert)->UseManualTime();

void BM_ColdPointLookup(benchmark::State& state) {
  const bool wal = state.range(0) == 1;
  BenchDirectory directory;
  CapturedDatabase captured(directory, wal);
  PlainDatabase plain(directory.path() / "plain.db", wal);
  captured.run(kFill);
  exec(plain.db, kFill);
  SideBySide side(state);
  std::int64_t id = 0;
  for (auto _ : state) {
    id = id % kLookupRows + 1;
    side.ours([&] { captured.find(id); });
    side.bound([&] { plain.find(id); });
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColdPointLookup)->Arg(0)->Arg(1)->UseManualTime();

}  // namespace
