// Rebasing. Staging a remote revision of 1,000 pieces into a branch that
// holds none of them (claims, fetches at read concurrency 16, stage batches,
// finish), beside the pinned batch fetch of the same pieces at the same
// concurrency: `bound_ratio` is the fetch's time over the staging's.
// Replaying a queue of 250 one-row transactions on a WAL connection over
// the file store, beside running the same inserts as fresh captured
// transactions on that connection: `bound_ratio` is the fresh
// transactions' time over the replay's.
// Resolving a conflict through the public interface with 1,000 pending
// one-row commits (on disk and on tmpfs), beside plain SQLite running the
// same 1,000 inserts in one transaction with synchronous FULL (the
// statements and one flush): `bound_ratio` is SQLite's time over the
// resolution's. In the rows with readers, two threads read back to back
// meanwhile, one through the database handle and one through a connection
// of it (their work slows the resolution down): `slowest_read_ms` is
// the longest of their reads that overlapped a resolution (goal: at most
// 50), `slowest_database_read_ms` and `slowest_connection_read_ms` the
// longest through each, `failed_reads` counts the reads refused. Where a
// read's time went, for the reads that overlapped a resolution:
// `slowest_read_runnable_ms`, of the slowest one, the time it was runnable
// but waited for a CPU (the machine's load); `longest_read_asleep_ms`, the
// longest any of them slept, neither on a CPU nor waiting for one (a lock,
// a hand-off to another thread, I/O: what the library could cut).
// `first_read_ms`: the slowest first query of a connection opened before
// the resolution and used for the first time 100 ms into it (the call that
// also sets its busy timeout). `opened_read_ms`: opening a connection
// right after that first query, and its own first query.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <filesystem>
#include <latch>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"
#include "runtime/sync/rebase/recipe_digest.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"
#include "support/bench_support.hpp"
#include "support/revision_chain.hpp"
#include "support/wal_branch.hpp"
#include "support/wal_replay_port.hpp"
#include "tessoradb/tessoradb.h"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::kPiece;
using tessoradb::bench::must;
using tessoradb::bench::open_wal_branch;
using tessoradb::bench::seed_wal_branch;
using tessoradb::bench::SideBySide;
using tessoradb::bench::size_for_run;
using tessoradb::bench::thread_cpu_seconds;
using tessoradb::bench::thread_runnable_wait_ns;
using tessoradb::bench::wal_branch_options;
using namespace tessoradb::runtime;

constexpr std::size_t kRemotePieces = 1000;
constexpr std::uint64_t kReadConcurrency = 16;
// Kept small enough for a quick run: every transaction waits for its fsync
// three times (made, replayed, and the bound).
constexpr int kQueuedTransactions = 250;
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";

void succeed(const Result<void>& result) {
  if (!result) throw std::runtime_error(result.error().message());
}

// --- Staging

struct RemoteRevision {
  RemoteRevision() {
    bucket = must(FilesystemBucketStorage::open(directory.path()));
    tessoradb::test::ChainOptions options;
    options.pages = kRemotePieces;
    tessoradb::test::RevisionChain chain(bucket, options);
    revision = chain.publish();
    reader.emplace(must(RemoteReader::with_platform_reader(bucket, options.profile, std::nullopt,
                                                           kReadConcurrency)));
    const PinnedRevisionRead pinned = must(reader->pin_revision_read(revision));
    for (std::uint64_t index = 0; index < kRemotePieces; ++index) {
      reads.push_back(
          must(reader->prepare_piece_read(pinned, index, pinned.piece_digests()[index])));
    }
  }

  BenchDirectory directory;
  std::shared_ptr<FilesystemBucketStorage> bucket;
  Digest revision = Digest::of(std::string_view());
  std::optional<RemoteReader> reader;
  std::vector<PreparedPieceRead> reads;
};

void BM_StageRemotePieces(benchmark::State& state) {
  RemoteRevision remote;
  RebasePreparer preparer =
      must(RebasePreparer::with_platform_transfers(remote.bucket, kReadConcurrency));
  SideBySide side(state);
  for (auto _ : state) {
    auto branch =
        must(LocalBranch::open(std::make_unique<MemoryLocalStorage>(), wal_branch_options()));
    side.ours([&] { benchmark::DoNotOptimize(must(preparer.prepare_resync(*branch))); });
    side.bound([&] {
      benchmark::DoNotOptimize(must(remote.reader->fetch_prepared_pieces(remote.reads)));
    });
    (void)branch->close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kRemotePieces * kPiece));
  side.report();
}
BENCHMARK(BM_StageRemotePieces)->Unit(benchmark::kMillisecond)->UseManualTime();

// --- Replay

// A branch seeded with page 0 of an empty WAL database, on a database owner,
// with the WAL state its connections share.
class WalSession {
 public:
  explicit WalSession(const std::filesystem::path& directory)
      : store_(directory / "local"), database_path_((directory / "managed.db").string()) {
    seed_wal_branch(directory, store_);
    open();
  }
  ~WalSession() { close(); }
  WalSession(const WalSession&) = delete;
  WalSession& operator=(const WalSession&) = delete;

  BranchAccess access() const { return BranchAccess::shared(owner_->client()); }

  void open() {
    owner_.emplace(must(BranchOwner<LocalBranch>::spawn(
        [store = store_](const OwnerClient<LocalBranch>&) { return open_wal_branch(store); })));
    database_ = WalDatabase::create();
    coordinator_ = WalIndexCoordinator::create();
  }
  void close() {
    if (owner_) (void)owner_->inner()->close();
    owner_.reset();
  }

  struct Connection {
    std::unique_ptr<RegisteredWalVfs> vfs;
    std::optional<SqliteConnection> sql;

    void run(const char* text) { must(execute_captured(*sql, *vfs, text, SqliteBindings())); }
    ~Connection() {
      if (vfs->capture().begin_checkpoint()) {
        (void)sql->close();
        (void)vfs->capture().end(true);
      }
      (void)vfs->close();
    }
  };

  std::unique_ptr<Connection> connect() {
    auto capture =
        must(WalCapture::with_shared_branch(access(), WalValidation::TrustSqlite, database_));
    auto connection = std::make_unique<Connection>();
    connection->vfs =
        must(RegisteredWalVfs::register_shared(std::move(capture), database_path_, coordinator_));
    connection->sql.emplace(
        must(SqliteConnection::open(SqliteConfig{database_path_, connection->vfs->name()}, true)));
    return connection;
  }

 private:
  std::filesystem::path store_;
  std::string database_path_;
  std::optional<BranchOwner<LocalBranch>> owner_;
  std::shared_ptr<WalDatabase> database_;
  std::shared_ptr<WalIndexCoordinator> coordinator_;
};

struct Genesis {
  std::vector<Digest> pieces;
  // The image's bytes as the bucket would serve them: once later commits
  // rewrite its pages the branch keeps no copy of the genesis image.
  RebasePieceBatch bytes;
  std::vector<RemoteRecipeDigest> recipes;
};

// Makes `genesis` the remote winner of a resync and begins the rebase:
// every commit made since it waits in the replay queue.
void rebase_onto_image(LocalBranch& branch, const Genesis& genesis) {
  const RebaseState state = must(wire::to_result(rebase::make_rebase_state(
      RebaseKind::Resync, std::nullopt, std::nullopt, Digest::of(std::string_view("genesis")), 1,
      genesis.pieces, genesis.recipes, *TransactionId::parse(std::string_view("nonce")))));
  RebasePieceBatch fetched;
  for (const Digest& digest : must(branch.claim_rebase_piece_batch(state.identifier, genesis.pieces)))
    fetched.emplace(digest, genesis.bytes.at(digest));
  if (!fetched.empty()) (void)must(branch.stage_rebase_piece_batch(state.identifier, 0, fetched));
  (void)must(branch.finish_rebase_stage(state));
  (void)must(branch.begin_rebase(*must(branch.rebase_state())));
}

void BM_ReplayQueuedTransactions(benchmark::State& state) {
  SideBySide side(state);
  for (auto _ : state) {
    Genesis genesis;
    BenchDirectory directory;
    WalSession session(directory.path());
    {
      auto connection = session.connect();
      connection->run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
      // The genesis as already published: its image and its recipes.
      succeed(session.access().call([&genesis](LocalBranch& branch) -> Result<void> {
        auto pieces = branch.current_piece_digests();
        if (!pieces) return std::unexpected(std::move(pieces.error()));
        auto outbox = branch.pending_commits();
        if (!outbox) return std::unexpected(std::move(outbox.error()));
        std::vector<RemoteRecipeDigest> recipes;
        for (const LocalCommit& commit : *outbox) {
          recipes.push_back({commit.transaction_id(),
                             must(wire::to_result(rebase::recipe_digest(commit.recipe())))});
        }
        genesis.pieces = **pieces;
        for (std::uint64_t index = 0; index < genesis.pieces.size(); ++index) {
          auto bytes = branch.read_piece(index);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          genesis.bytes.emplace(genesis.pieces[index], std::move(*bytes));
        }
        genesis.recipes = std::move(recipes);
        return {};
      }));
      for (int k = 0; k < kQueuedTransactions; ++k) connection->run(kInsert);
    }
    succeed(session.access().call([&genesis](LocalBranch& branch) -> Result<void> {
      rebase_onto_image(branch, genesis);
      return {};
    }));
    session.close();
    session.open();

    auto connection = session.connect();
    tessoradb::test::WalReplayPort port(session.access(), *connection->sql, *connection->vfs);
    side.ours([&] {
      const RebaseResult result = must(replay_runner::run(port, {}, false));
      if (result.replayed.size() != kQueuedTransactions)
        throw std::runtime_error("replay fell short");
    });
    side.bound([&] {
      for (int k = 0; k < kQueuedTransactions; ++k) connection->run(kInsert);
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kQueuedTransactions);
  side.report();
}
BENCHMARK(BM_ReplayQueuedTransactions)->Unit(benchmark::kMillisecond)->UseManualTime();

// --- Resolving through the public interface

constexpr int kPendingCommits = 1000;

TessoraDbSliceV1 slice(std::string_view text) {
  return TessoraDbSliceV1{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void check(std::int32_t code, TessoraDbErrorV1& error, const char* what) {
  if (code == 0) return;
  std::string message(what);
  message += ": ";
  if (error.message.length > 0) {
    message.append(reinterpret_cast<const char*>(error.message.data), error.message.length);
  }
  tessoradb_error_release_v1(&error);
  throw std::runtime_error(message);
}

// Two databases over one directory bucket, synchronising only when asked:
// `winner` has published a commit, `loser` holds `kPendingCommits` one-row
// commits and has met the conflict.
struct Conflict {
  explicit Conflict(BenchDirectory::Place place, int pending = kPendingCommits)
      : directory(place) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string bucket = (directory.path() / "bucket").string();
    std::filesystem::create_directories(bucket);
    check(tessoradb_remote_from_directory_v1(slice(bucket), nullptr, &remote, &error), error,
          "remote");
    winner = open("winner");
    loser = open("loser");
    execute(winner, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    sync(winner, TESSORADB_SYNC_PUBLISHED_V1);
    sync(loser, TESSORADB_SYNC_PULLED_V1);
    execute(winner, kInsert);
    sync(winner, TESSORADB_SYNC_PUBLISHED_V1);
    for (int k = 0; k < pending; ++k) execute(loser, kInsert);
    sync(loser, TESSORADB_SYNC_CONFLICT_V1);
    check(tessoradb_database_connect_v1(loser, nullptr, &reader, &error), error, "connect");
  }
  ~Conflict() {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    tessoradb_connection_close_v1(reader, &error);
    tessoradb_error_release_v1(&error);
    tessoradb_connection_release_v1(reader, &error);
    tessoradb_error_release_v1(&error);
    for (std::uint64_t database : {winner, loser}) {
      tessoradb_database_close_v1(database, &error);
      tessoradb_error_release_v1(&error);
      tessoradb_database_release_v1(database, &error);
      tessoradb_error_release_v1(&error);
    }
    tessoradb_remote_close_v1(remote, &error);
    tessoradb_error_release_v1(&error);
    tessoradb_remote_release_v1(remote, &error);
    tessoradb_error_release_v1(&error);
  }

  std::uint64_t open(const char* name) {
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t database = 0;
    const std::string path = (directory.path() / name).string();
    check(tessoradb_open_v1(slice(path), remote, &options, &database, &error), error, "open");
    return database;
  }
  static void execute(std::uint64_t database, const char* sql) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    check(tessoradb_database_execute_v1(database, slice(sql), nullptr, &result, sizeof result,
                                        &error),
          error, "execute");
  }
  static void sync(std::uint64_t database, std::uint32_t expected) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    TessoraDbSyncResultV1 result;
    check(tessoradb_database_sync_v1(database, &result, sizeof result, &error), error, "sync");
    const std::uint32_t outcome = result.outcome;
    tessoradb_sync_result_release_v1(&result);
    if (outcome != expected) {
      throw std::runtime_error("sync outcome " + std::to_string(outcome) + ", expected " +
                               std::to_string(expected));
    }
  }
  void resolve() const {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    TessoraDbConflictResolutionV1 resolution;
    check(tessoradb_database_resolve_conflict_v1(loser, &resolution, sizeof resolution, &error),
          error, "resolve");
    tessoradb_conflict_resolution_release_v1(&resolution);
  }

  BenchDirectory directory;
  std::uint64_t remote = 0;
  std::uint64_t winner = 0;
  std::uint64_t loser = 0;
  // A connection of `loser`, for reads beside its resolution.
  std::uint64_t reader = 0;
};

// Reads back to back through `loser`'s database handle and its connection
// while running; the slowest read and the refused reads.
class ReadsBeside {
 public:
  explicit ReadsBeside(const Conflict& conflict) : loser_(conflict.loser) {
    {
      TessoraDbErrorV1 error;
      tessoradb_error_init_v1(&error);
      check(tessoradb_database_connect_v1(conflict.loser, nullptr, &unused_, &error), error,
            "connect");
    }
    threads_.emplace_back([this, &conflict] {
      read_until_stopped(database_, [&](std::uint64_t* rows, TessoraDbErrorV1* error) {
        return tessoradb_database_query_v1(conflict.loser, slice(kCount), nullptr, rows, error);
      });
    });
    threads_.emplace_back([this, &conflict] {
      read_until_stopped(connection_,
                         [&](std::uint64_t* rows, TessoraDbErrorV1* error) {
                           return tessoradb_connection_query_v1(conflict.reader, slice(kCount),
                                                                nullptr, rows, error);
                         });
    });
  }
  ~ReadsBeside() { stop(); }
  // Reads that ended before this are not counted. Each thread's first read
  // has ended by then: the first read of a fresh connection opens it and
  // sets it up, which is no read beside a resolution.
  void resolution_starts() {
    first_reads_.wait();
    resolution_started_ = Clock::now().time_since_epoch().count();
    threads_.emplace_back([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      time_one_query(first_read_us_, [&](std::uint64_t* rows, TessoraDbErrorV1* error) {
        return tessoradb_connection_query_v1(unused_, slice(kCount), nullptr, rows, error);
      });
      time_one_query(opened_read_us_, [&](std::uint64_t* rows, TessoraDbErrorV1* error) {
        const std::int32_t code = tessoradb_database_connect_v1(loser_, nullptr, &opened_, error);
        if (code != 0) return code;
        return tessoradb_connection_query_v1(opened_, slice(kCount), nullptr, rows, error);
      });
    });
  }
  void stop() {
    stopped_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    // Closed once the resolution is over: a close waits for it as a call
    // that is no read.
    for (std::uint64_t* connection : {&unused_, &opened_}) {
      if (*connection == 0) continue;
      TessoraDbErrorV1 error;
      tessoradb_error_init_v1(&error);
      tessoradb_connection_close_v1(*connection, &error);
      tessoradb_error_release_v1(&error);
      tessoradb_connection_release_v1(*connection, &error);
      tessoradb_error_release_v1(&error);
      *connection = 0;
    }
  }
  // The first query of the connection used for the first time during the
  // resolution.
  double first_read_ms() const { return ms(first_read_us_); }
  // Opening a connection during the resolution and its first query.
  double opened_read_ms() const { return ms(opened_read_us_); }
  double slowest_database_ms() const { return ms(database_.slowest_us); }
  double slowest_connection_ms() const { return ms(connection_.slowest_us); }
  // Of the slowest read through either path, the time it waited for a CPU.
  double slowest_runnable_ms() const {
    const Slowest& slowest =
        database_.slowest_us.load() >= connection_.slowest_us.load() ? database_ : connection_;
    return ms(slowest.runnable_us);
  }
  double longest_asleep_ms() const {
    return ms(std::max(database_.longest_asleep_us.load(), connection_.longest_asleep_us.load()));
  }
  std::uint64_t failed() const { return failed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr const char* kCount = "SELECT count(*) FROM t";

  // One reading thread's record; one writer each, read once it is joined.
  struct Slowest {
    std::atomic<std::uint64_t> slowest_us{0};
    std::atomic<std::uint64_t> runnable_us{0};  // of the slowest read
    std::atomic<std::uint64_t> longest_asleep_us{0};
  };

  static double ms(const std::atomic<std::uint64_t>& us) {
    return static_cast<double>(us.load()) / 1000.0;
  }

  // Times one `query` (which may open its connection first) into
  // `took_us`, counting a refusal.
  template <class Query>
  void time_one_query(std::atomic<std::uint64_t>& took_us, Query query) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    const auto start = Clock::now();
    const std::int32_t code = query(&rows, &error);
    took_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    if (code == 0) {
      tessoradb_rows_release_v1(rows, &error);
    } else {
      ++failed_;
    }
    tessoradb_error_release_v1(&error);
  }

  template <class Read>
  void read_until_stopped(Slowest& record, Read read) {
    for (bool first = true; !stopped_; first = false) {
      TessoraDbErrorV1 error;
      tessoradb_error_init_v1(&error);
      std::uint64_t rows = 0;
      const std::optional<std::uint64_t> waited_before = thread_runnable_wait_ns();
      const double cpu_before = thread_cpu_seconds();
      const auto start = Clock::now();
      const std::int32_t code = read(&rows, &error);
      const auto end = Clock::now();
      const double cpu_us = (thread_cpu_seconds() - cpu_before) * 1e6;
      const std::optional<std::uint64_t> waited_after = thread_runnable_wait_ns();
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
      const std::int64_t began = resolution_started_.load();
      if (code == 0) {
        tessoradb_rows_release_v1(rows, &error);
      } else {
        ++failed_;
      }
      tessoradb_error_release_v1(&error);
      if (first) first_reads_.count_down();
      if (began == 0 || end.time_since_epoch().count() < began) continue;
      // A wait for a CPU that began just before the read started is counted
      // when the thread gets one back, inside the read: no more than the
      // read's own time is its.
      const std::uint64_t runnable_us = std::min<std::uint64_t>(
          waited_before && waited_after ? (*waited_after - *waited_before) / 1000 : 0,
          static_cast<std::uint64_t>(took));
      const double asleep_us =
          static_cast<double>(took) - cpu_us - static_cast<double>(runnable_us);
      if (asleep_us > 0) {
        record.longest_asleep_us.store(std::max(record.longest_asleep_us.load(),
                                                static_cast<std::uint64_t>(asleep_us)));
      }
      if (static_cast<std::uint64_t>(took) > record.slowest_us.load()) {
        record.slowest_us.store(static_cast<std::uint64_t>(took));
        record.runnable_us.store(runnable_us);
      }
    }
  }

  std::atomic<bool> stopped_{false};
  std::latch first_reads_{2};
  // The steady clock's count when the resolution began; 0 before.
  std::atomic<std::int64_t> resolution_started_{0};
  Slowest database_;
  Slowest connection_;
  std::atomic<std::uint64_t> failed_{0};
  // Opened before the resolution; no call made on it until it.
  std::uint64_t unused_ = 0;
  std::atomic<std::uint64_t> first_read_us_{0};
  std::uint64_t loser_ = 0;
  // Opened during the resolution, by the thread that times it.
  std::uint64_t opened_ = 0;
  std::atomic<std::uint64_t> opened_read_us_{0};
  std::vector<std::thread> threads_;
};

void plain_sqlite_inserts(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  auto run = [&](const char* sql) {
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(raw));
  };
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("sqlite open");
  run("PRAGMA journal_mode=WAL");
  run("PRAGMA synchronous=FULL");
  run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  run("BEGIN");
  for (int k = 0; k < kPendingCommits; ++k) run(kInsert);
  run("COMMIT");
  sqlite3_close(raw);
}

void BM_ResolveConflictWithPendingCommits(benchmark::State& state) {
  const auto place = static_cast<BenchDirectory::Place>(state.range(0));
  const bool with_readers = state.range(1) != 0;
  SideBySide side(state);
  double slowest_database_read_ms = 0;
  double slowest_connection_read_ms = 0;
  double slowest_read_runnable_ms = 0;
  double longest_read_asleep_ms = 0;
  double first_read_ms = 0;
  double opened_read_ms = 0;
  std::uint64_t failed_reads = 0;
  for (auto _ : state) {
    Conflict conflict(place);
    BenchDirectory bound_directory(place);
    side.alternately(
        [&] {
          if (!with_readers) return conflict.resolve();
          ReadsBeside reads(conflict);
          reads.resolution_starts();
          conflict.resolve();
          reads.stop();
          const double slowest_before =
              std::max(slowest_database_read_ms, slowest_connection_read_ms);
          if (std::max(reads.slowest_database_ms(), reads.slowest_connection_ms()) >
              slowest_before) {
            slowest_read_runnable_ms = reads.slowest_runnable_ms();
          }
          longest_read_asleep_ms = std::max(longest_read_asleep_ms, reads.longest_asleep_ms());
          first_read_ms = std::max(first_read_ms, reads.first_read_ms());
          opened_read_ms = std::max(opened_read_ms, reads.opened_read_ms());
          slowest_database_read_ms =
              std::max(slowest_database_read_ms, reads.slowest_database_ms());
          slowest_connection_read_ms =
              std::max(slowest_connection_read_ms, reads.slowest_connection_ms());
          failed_reads += reads.failed();
        },
        [&] { plain_sqlite_inserts(bound_directory.path() / "plain.sqlite"); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPendingCommits);
  side.report();
  if (!with_readers) return;
  state.counters["slowest_read_ms"] = std::max(slowest_database_read_ms, slowest_connection_read_ms);
  state.counters["slowest_database_read_ms"] = slowest_database_read_ms;
  state.counters["slowest_connection_read_ms"] = slowest_connection_read_ms;
  state.counters["slowest_read_runnable_ms"] = slowest_read_runnable_ms;
  state.counters["longest_read_asleep_ms"] = longest_read_asleep_ms;
  state.counters["first_read_ms"] = first_read_ms;
  state.counters["opened_read_ms"] = opened_read_ms;
  state.counters["failed_reads"] = static_cast<double>(failed_reads);
}
BENCHMARK(BM_ResolveConflictWithPendingCommits)
    ->ArgNames({"tmpfs", "readers"})
    ->Args({BenchDirectory::OnDisk, 0})
    ->Args({BenchDirectory::OnTmpfs, 0})
    ->Args({BenchDirectory::OnDisk, 1})
    ->Args({BenchDirectory::OnTmpfs, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(size_for_run(3, 1));

// What a resolution costs whatever it replays: the time of one with 1, 10
// and 100 pending commits (`per_commit_ms` from the slope shows the rest).
void BM_ResolveConflictFixedCost(benchmark::State& state) {
  const auto place = static_cast<BenchDirectory::Place>(state.range(0));
  const int pending = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Conflict conflict(place, pending);
    const auto start = std::chrono::steady_clock::now();
    conflict.resolve();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * pending);
}
BENCHMARK(BM_ResolveConflictFixedCost)
    ->ArgNames({"tmpfs", "pending"})
    ->ArgsProduct({{BenchDirectory::OnDisk, BenchDirectory::OnTmpfs}, {1, 10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(size_for_run(3, 1));

}  // namespace
