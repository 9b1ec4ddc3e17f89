// How long local reads and commits take while automatic sync talks to the
// bucket, beside plain SQLite doing the same load, in one run.
//
// Ours: two databases of the application interface over one remote, under
// the default options (automatic sync). Two threads insert one row per
// transaction into database A, one thread queries A and one queries B
// (which follows A's publications); every thread has a connection of its
// own (`tessoradb_database_connect_v1`), as plain SQLite threads each have
// theirs. The readers ask for the newest ten rows once a millisecond; the
// writers commit back to back. Two buckets:
//
// - Directory: a bucket directory on the local disk;
// - SlowHost: the same directory behind a host storage adapter whose every
//   call sleeps 20 ms first, as a bucket across a network answers.
//
// The bound: plain SQLite in WAL mode, two files, the same four threads on
// connections of their own, run for the same time right after ours.
//
// Counters (milliseconds): `read_max`, `read_p999`, `commit_max`,
// `commit_p999` for ours and `sqlite_read_max`, ... for the bound, with
// `reads_over_50ms` and `commits_over_100ms` (ours), the calls made
// (`reads`, `commits`), `read_b_max` (the slowest read of B alone), `failures` (any call of ours
// that failed; its first message is the label), `publications` (revisions A published during the
// run, to show that sync ran) and `status_max` (the slowest of the database status calls that count
// them, every 5 ms on A's handle).
//
// A third way (`explicit_sync`): both databases under the manual policy, and
// a fifth thread of the host calls `tessoradb_database_sync_v1` on A, then
// on B, then pauses 50 ms, over and over. The four threads then read and
// commit through the database handles themselves, which the sync is
// called on, instead of connections of their own. `syncs` counts the
// explicit syncs that ended.
//
// A fourth way (`shared_handle`): a host that shares its database handles
// between threads, as the header allows. Two threads commit one-row
// inserts back to back through the one database handle of A; one thread
// queries `SELECT count(*), max(id)` back to back through A's database
// handle, one through B's; automatic sync. Its bound: plain SQLite's same
// threads on connections of their own (two writers and a reader on A, a
// writer and a reader on B; WAL, synchronous FULL, 64 KiB pages). Its
// counters: `read_max`, `commit_max`, `commits_per_s` (A's two writers),
// `drive_steps_per_commit` (steps of both databases' sync drivers over A's
// commits), the bound's `sqlite_read_max`, `sqlite_commit_max`,
// `sqlite_commits_per_s` (its two writers on A), and the ratios
// `read_max_ratio` (ours over the bound's) and `commit_rate_ratio`.
//
// Each runs with the databases and the bucket directory on disk, and on
// tmpfs (/dev/shm), where a flush costs nothing and what is left of a slow
// call is waiting.
//
// Sizes: 1 s per side in the brief run (what CI runs); TESSORADB_BENCH_FULL=1
// runs 15 s per side.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "support/slow_host_bucket.hpp"
#include "tessoradb/tessoradb.h"
#include "tessoradb/tessoradb_runtime.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tessoradb::runtime;
using tessoradb::bench::ApplicationDatabase;
using tessoradb::bench::ApplicationRemote;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::full_sizes;
using tessoradb::bench::slice;
using Clock = std::chrono::steady_clock;

enum BucketKind : std::int64_t { Directory = 0, SlowHost = 1 };
enum Place : std::int64_t { OnDisk = 0, OnTmpfs = 1 };
enum SyncWay : std::int64_t { Automatic = 0, Explicit = 1, SharedHandle = 2 };

constexpr auto kHostCallDelay = std::chrono::milliseconds(20);
constexpr auto kReadPause = std::chrono::milliseconds(1);
constexpr auto kExplicitSyncPause = std::chrono::milliseconds(50);
constexpr std::string_view kInsert = "INSERT INTO t(v) VALUES (?1)";
constexpr std::string_view kNewest = "SELECT id, v FROM t ORDER BY id DESC LIMIT 10";
constexpr std::string_view kAggregate = "SELECT count(*), max(id) FROM t";
constexpr std::string_view kRowText =
    "a row of ordinary length, as a user interface would store it for later reading";

std::chrono::milliseconds run_time() {
  return full_sizes() ? std::chrono::milliseconds(15'000) : std::chrono::milliseconds(1'000);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the threads of one side measured.
struct Measured {
  std::mutex mutex;
  std::vector<double> reads;
  // Of `reads`, those on database B.
  std::vector<double> reads_b;
  std::vector<double> commits;
  // Of `commits`, how many the writers on A made.
  std::uint64_t commits_a = 0;
  double seconds = 0;
  std::uint64_t failures = 0;
  std::string first_failure;

  void add(std::vector<double>& into, const std::vector<double>& from) {
    const std::lock_guard lock(mutex);
    into.insert(into.end(), from.begin(), from.end());
  }
  void failed(std::string message) {
    const std::lock_guard lock(mutex);
    if (failures++ == 0) first_failure = std::move(message);
  }
};

double slowest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double percentile_999(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, values.size() * 999 / 1000);
  return values[at];
}

double count_over(const std::vector<double>& values, double bound) {
  return static_cast<double>(std::count_if(values.begin(), values.end(),
                                           [bound](double value) { return value > bound; }));
}

// One thread of a load: what it calls (an empty text on success, else the
// failure's message), whether that commits, and on which database.
struct Role {
  std::function<std::string()> call;
  bool writer = false;
  bool on_b = false;
};

// Runs each role on a thread of its own until the run time is over;
// readers pause `read_pause` between calls.
void run_roles(Measured& measured, const std::vector<Role>& roles,
               std::chrono::milliseconds read_pause) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (const Role& role : roles) {
    threads.emplace_back([&] {
      std::vector<double> times;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto began = Clock::now();
        std::string failure = role.call();
        times.push_back(ms_since(began));
        if (!failure.empty()) measured.failed(std::move(failure));
        if (!role.writer && read_pause.count() > 0) std::this_thread::sleep_for(read_pause);
      }
      measured.add(role.writer ? measured.commits : measured.reads, times);
      if (!role.writer && role.on_b) measured.add(measured.reads_b, times);
      if (role.writer && !role.on_b) {
        const std::lock_guard lock(measured.mutex);
        measured.commits_a += times.size();
      }
    });
  }
  std::this_thread::sleep_for(run_time());
  stop.store(true);
  for (auto& thread : threads) thread.join();
  measured.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// The four threads of the first ways: `commit(thread)` on threads 0 and 1
// (on A), `read(thread)` on 2 (A) and 3 (B), readers pausing 1 ms.
void run_load(Measured& measured, const std::function<std::string(int)>& commit,
              const std::function<std::string(int)>& read) {
  std::vector<Role> roles;
  for (int thread = 0; thread < 4; ++thread) {
    const bool writer = thread < 2;
    roles.push_back(Role{[&, thread, writer] { return writer ? commit(thread) : read(thread); },
                         writer, thread == 3});
  }
  run_roles(measured, roles, kReadPause);
}

// Steps every sync driver of the process has taken so far. Driver handles
// count from 1 and the bench's drivers are few, so the first handles are
// asked; those released or never taken answer nothing.
std::uint64_t drive_steps_so_far() {
  std::uint64_t steps = 0;
  for (std::uint64_t driver = 1; driver <= 4096; ++driver) {
    TessoraDbAutoSyncDriverStatusV1 status;
    tessoradb_auto_sync_driver_status_init_v1(&status);
    if (tessoradb_auto_sync_driver_status_v1(driver, &status, sizeof status, nullptr) != 0) {
      continue;
    }
    tessoradb_runtime_buffer_release_v1(status.failure_message.token, nullptr);
    steps += status.steps;
  }
  return steps;
}

std::string failure_text(TessoraDbErrorV1& error) {
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_error_release_v1(&error);
  return message.empty() ? std::string("failed") : message;
}

// One insert and one read of the newest rows through a database or a
// connection handle (`execute` and `query` are that handle's exports); empty
// on success, else the failure's message.
template <class Execute>
std::string insert_row(Execute execute, std::uint64_t handle) {
  const tessoradb::bench::OneBinding binding(kRowText);
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  if (execute(handle, slice(kInsert), binding.get(), &result, sizeof result, &error) != 0) {
    return failure_text(error);
  }
  return {};
}

template <class Query>
std::string read_rows(Query query, std::uint64_t handle, std::string_view sql) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  if (query(handle, slice(sql), nullptr, &rows, &error) != 0) return failure_text(error);
  tessoradb_rows_release_v1(rows, nullptr);
  return {};
}

template <class Query>
std::string read_newest(Query query, std::uint64_t handle) {
  return read_rows(query, handle, kNewest);
}

TessoraDbOpenOptionsV1 open_options(SyncWay way) {
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  if (way == Explicit) options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  return options;
}

// A database of the application interface under the default options (or
// the manual policy for explicit syncs), closed and released at the end.
class Database : public ApplicationDatabase {
 public:
  Database(const fs::path& path, std::uint64_t remote, SyncWay way)
      : Database(path, remote, open_options(way)) {}

  void execute(std::string_view sql) const {
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_execute_v1(handle_, slice(sql), nullptr, &result, sizeof result,
                                        &error),
          error, "execute");
  }

  std::vector<std::uint8_t> base_revision() const {
    TessoraDbDatabaseStatusV1 status;
    tessoradb_database_status_init_v1(&status);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_status_v1(handle_, &status, sizeof status, &error), error, "status");
    if (status.has_base_revision == 0) return {};
    return {status.base_revision, status.base_revision + sizeof status.base_revision};
  }

  std::string insert() const { return insert_row(tessoradb_database_execute_v1, handle_); }
  std::string newest() const { return read_newest(tessoradb_database_query_v1, handle_); }
  std::string aggregate() const {
    return read_rows(tessoradb_database_query_v1, handle_, kAggregate);
  }

  // An explicit sync; empty on success (whatever its outcome), else the
  // failure's message.
  std::string sync() const {
    TessoraDbSyncResultV1 result;
    tessoradb_sync_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    if (tessoradb_database_sync_v1(handle_, &result, sizeof result, &error) != 0) {
      return failure_text(error);
    }
    tessoradb_sync_result_release_v1(&result);
    return {};
  }

 private:
  Database(const fs::path& path, std::uint64_t remote, const TessoraDbOpenOptionsV1& options)
      : ApplicationDatabase(path, remote, &options) {}
};

// The host's periodic explicit syncs of A and B, on a thread of their own
// until destroyed; failures count as the load's do.
class ExplicitSyncer {
 public:
  ExplicitSyncer(const Database& a, const Database& b, Measured& measured)
      : thread_([this, &a, &b, &measured] {
          while (!stop_.load()) {
            for (const Database* database : {&a, &b}) {
              std::string failure = database->sync();
              if (!failure.empty()) measured.failed("sync: " + failure);
              ++syncs_;
            }
            std::this_thread::sleep_for(kExplicitSyncPause);
          }
        }) {}
  ~ExplicitSyncer() { finish(); }
  std::uint64_t finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return syncs_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::uint64_t syncs_ = 0;
  std::thread thread_;
};

// A connection of a database, closed and released at the end.
class Connection {
 public:
  explicit Connection(const Database& database) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_connect_v1(database.handle(), nullptr, &handle_, &error), error,
          "connect");
  }
  ~Connection() {
    tessoradb_connection_close_v1(handle_, nullptr);
    tessoradb_connection_release_v1(handle_, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string insert() const { return insert_row(tessoradb_connection_execute_v1, handle_); }
  std::string newest() const { return read_newest(tessoradb_connection_query_v1, handle_); }

 private:
  std::uint64_t handle_ = 0;
};

// Revisions A published, counted from the changes of its base seen by a
// watcher that samples it every 5 ms; also how long its slowest status call
// took (the database's status answers beside its other calls and its sync).
class BaseWatcher {
 public:
  explicit BaseWatcher(const Database& database)
      : thread_([this, &database] {
          std::vector<std::uint8_t> last = database.base_revision();
          while (!stop_.load()) {
            const auto asked = Clock::now();
            auto now = database.base_revision();
            slowest_status_ = std::max(slowest_status_, ms_since(asked));
            if (now != last) {
              ++changes_;
              last = std::move(now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~BaseWatcher() { finish(); }
  std::uint64_t finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return changes_;
  }
  // Milliseconds; read once `finish` returned.
  double slowest_status() const noexcept { return slowest_status_; }

 private:
  std::atomic<bool> stop_{false};
  std::uint64_t changes_ = 0;
  double slowest_status_ = 0;
  std::thread thread_;
};

void run_ours(BucketKind kind, SyncWay way, const fs::path& root, Measured& measured,
              std::uint64_t& publications, std::uint64_t& syncs, std::uint64_t& steps,
              double& status_max) {
  std::unique_ptr<tessoradb::bench::SlowHostBucket> host;
  std::unique_ptr<ApplicationRemote> remote;
  if (kind == SlowHost) {
    fs::create_directories(root / "bucket");
    auto opened = rt::FilesystemBucketStorage::open(root / "bucket");
    if (!opened) throw std::runtime_error(opened.error().message());
    host = std::make_unique<tessoradb::bench::SlowHostBucket>(
        std::shared_ptr<rt::BucketStorage>(std::move(*opened)), kHostCallDelay);
    remote = std::make_unique<ApplicationRemote>(host->table());
  } else {
    remote = std::make_unique<ApplicationRemote>(root / "bucket");
  }
  Database a(root / "a", remote->handle(), way == Explicit ? Explicit : Automatic);
  a.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  tessoradb::bench::sync_published(a.handle());
  // B opens on the head A published, its table included.
  Database b(root / "b", remote->handle(), way == Explicit ? Explicit : Automatic);
  if (way == SharedHandle) {
    BaseWatcher watcher(a);
    const std::uint64_t steps_before = drive_steps_so_far();
    run_roles(measured,
              {Role{[&] { return a.insert(); }, true, false},
               Role{[&] { return a.insert(); }, true, false},
               Role{[&] { return a.aggregate(); }, false, false},
               Role{[&] { return b.aggregate(); }, false, true}},
              std::chrono::milliseconds(0));
    steps = drive_steps_so_far() - steps_before;
    publications = watcher.finish();
    status_max = std::max(status_max, watcher.slowest_status());
    return;
  }
  if (way == Explicit) {
    BaseWatcher watcher(a);
    ExplicitSyncer syncer(a, b, measured);
    const std::vector<const Database*> owners = {&a, &a, &a, &b};
    run_load(
        measured, [&](int thread) { return owners[thread]->insert(); },
        [&](int thread) { return owners[thread]->newest(); });
    syncs = syncer.finish();
    publications = watcher.finish();
    status_max = std::max(status_max, watcher.slowest_status());
    return;
  }
  {
    std::vector<std::unique_ptr<Connection>> connections;
    connections.push_back(std::make_unique<Connection>(a));
    connections.push_back(std::make_unique<Connection>(a));
    connections.push_back(std::make_unique<Connection>(a));
    connections.push_back(std::make_unique<Connection>(b));
    BaseWatcher watcher(a);
    run_load(
        measured, [&](int thread) { return connections[thread]->insert(); },
        [&](int thread) { return connections[thread]->newest(); });
    publications = watcher.finish();
    status_max = std::max(status_max, watcher.slowest_status());
  }
}

// ---- Plain SQLite -----------------------------------------------------------

sqlite3* open_plain(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void exec_plain(sqlite3* db, std::string_view sql) {
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

std::string plain_insert(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kInsert.data(), static_cast<int>(kInsert.size()), &statement,
                         nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  sqlite3_bind_text(statement, 1, kRowText.data(), static_cast<int>(kRowText.size()),
                    SQLITE_STATIC);
  const int code = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return code == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
}

std::string plain_newest(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kNewest.data(), static_cast<int>(kNewest.size()), &statement,
                         nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  sqlite3_finalize(statement);
  return code == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
}

void run_plain(const fs::path& root, Measured& measured) {
  fs::create_directories(root);
  for (const char* name : {"a.db", "b.db"}) {
    sqlite3* db = open_plain(root / name);
    exec_plain(db, "PRAGMA journal_mode=WAL");
    exec_plain(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    sqlite3_close(db);
  }
  std::vector<sqlite3*> connections = {open_plain(root / "a.db"), open_plain(root / "a.db"),
                                       open_plain(root / "a.db"), open_plain(root / "b.db")};
  run_load(
      measured, [&](int thread) { return plain_insert(connections[thread]); },
      [&](int thread) { return plain_newest(connections[thread]); });
  for (sqlite3* db : connections) sqlite3_close(db);
}

// Plain SQLite's threads of the shared-handle way, each on a connection of
// its own, with the page size and durability of ours.
void run_plain_shared(const fs::path& root, Measured& measured) {
  fs::create_directories(root);
  for (const char* name : {"a.db", "b.db"}) {
    sqlite3* db = open_plain(root / name);
    exec_plain(db, "PRAGMA page_size=65536");
    exec_plain(db, "PRAGMA journal_mode=WAL");
    exec_plain(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    sqlite3_close(db);
  }
  std::vector<sqlite3*> connections;
  for (const char* name : {"a.db", "a.db", "a.db", "b.db", "b.db"}) {
    connections.push_back(open_plain(root / name));
    exec_plain(connections.back(), "PRAGMA synchronous=FULL");
  }
  auto read = [](sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, kAggregate.data(), static_cast<int>(kAggregate.size()), &statement,
                           nullptr) != SQLITE_OK) {
      return std::string(sqlite3_errmsg(db));
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_finalize(statement);
    return code == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
  };
  run_roles(measured,
            {Role{[&] { return plain_insert(connections[0]); }, true, false},
             Role{[&] { return plain_insert(connections[1]); }, true, false},
             Role{[&] { return read(connections[2]); }, false, false},
             Role{[&] { return plain_insert(connections[3]); }, true, true},
             Role{[&] { return read(connections[4]); }, false, true}},
            std::chrono::milliseconds(0));
  for (sqlite3* db : connections) sqlite3_close(db);
}

double per_second(std::uint64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

double ratio(double ours, double bound) { return bound > 0 ? ours / bound : 0; }

void local_calls_under_sync(benchmark::State& state) {
  const auto kind = static_cast<BucketKind>(state.range(0));
  const auto place = state.range(1) == OnTmpfs ? BenchDirectory::OnTmpfs : BenchDirectory::OnDisk;
  const auto way = static_cast<SyncWay>(state.range(2));
  Measured ours;
  Measured plain;
  std::uint64_t publications = 0;
  std::uint64_t syncs = 0;
  std::uint64_t steps = 0;
  double status_max = 0;
  for (auto _ : state) {
    try {
      BenchDirectory directory(place);
      const auto start = Clock::now();
      run_ours(kind, way, directory.path() / "ours", ours, publications, syncs, steps, status_max);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (way == SharedHandle) {
        run_plain_shared(directory.path() / "plain", plain);
      } else {
        run_plain(directory.path() / "plain", plain);
      }
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  state.counters["read_max"] = slowest(ours.reads);
  state.counters["read_p999"] = percentile_999(ours.reads);
  state.counters["read_b_max"] = slowest(ours.reads_b);
  state.counters["commit_max"] = slowest(ours.commits);
  state.counters["commit_p999"] = percentile_999(ours.commits);
  state.counters["reads_over_50ms"] = count_over(ours.reads, 50);
  state.counters["commits_over_100ms"] = count_over(ours.commits, 100);
  state.counters["reads"] = static_cast<double>(ours.reads.size());
  state.counters["commits"] = static_cast<double>(ours.commits.size());
  state.counters["failures"] = static_cast<double>(ours.failures);
  state.counters["publications"] = static_cast<double>(publications);
  state.counters["status_max"] = status_max;
  if (way == Explicit) state.counters["syncs"] = static_cast<double>(syncs);
  state.counters["sqlite_read_max"] = slowest(plain.reads);
  state.counters["sqlite_read_p999"] = percentile_999(plain.reads);
  state.counters["sqlite_commit_max"] = slowest(plain.commits);
  state.counters["sqlite_commit_p999"] = percentile_999(plain.commits);
  state.counters["sqlite_commits"] = static_cast<double>(plain.commits.size());
  if (way == SharedHandle) {
    const double commits_per_s = per_second(ours.commits_a, ours.seconds);
    const double sqlite_commits_per_s = per_second(plain.commits_a, plain.seconds);
    state.counters["commits_per_s"] = commits_per_s;
    state.counters["drive_steps_per_commit"] =
        ours.commits_a == 0 ? 0 : static_cast<double>(steps) / static_cast<double>(ours.commits_a);
    state.counters["sqlite_commits_per_s"] = sqlite_commits_per_s;
    state.counters["read_max_ratio"] = ratio(slowest(ours.reads), slowest(plain.reads));
    state.counters["commit_rate_ratio"] = ratio(commits_per_s, sqlite_commits_per_s);
  }
  if (ours.failures != 0) state.SetLabel(ours.first_failure);
}

BENCHMARK(local_calls_under_sync)
    ->ArgNames({"slow_host", "tmpfs", "explicit_sync"})
    ->ArgsProduct({{Directory, SlowHost}, {OnDisk, OnTmpfs}, {Automatic}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Threads sharing the database handles instead of connections of their own.
BENCHMARK(local_calls_under_sync)
    ->ArgNames({"slow_host", "tmpfs", "shared_handle"})
    ->ArgsProduct({{Directory, SlowHost}, {OnDisk, OnTmpfs}, {SharedHandle}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The host calling the explicit sync instead, over the slow host adapter.
BENCHMARK(local_calls_under_sync)
    ->ArgNames({"slow_host", "tmpfs", "explicit_sync"})
    ->ArgsProduct({{SlowHost}, {OnDisk, OnTmpfs}, {Explicit}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
