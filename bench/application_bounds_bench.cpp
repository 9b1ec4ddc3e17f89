// Three paths of the application interface as a new user meets them, each
// beside the bound it is judged against, in one run:
//
// - ApplicationOpen: `tessoradb_open_v1` of a local database and its first
//   point query (warm cache), beside reading every file of the database's
//   directory once. `bound_ratio` = read time / open-and-query time.
// - ApplicationPublish: `tessoradb_database_sync_v1` publishing N small
//   pending commits (one-row INSERTs) to a directory bucket, beside writing
//   the objects that publication added, each to a new file with one fsync.
//   `bound_ratio` = write time / publish time; on disk and on /dev/shm.
// - ApplicationSparse: the first point query of a database opened over a
//   remote holding a large published database, under the application's
//   default options. Counters: `fetched_pages` (pieces read from the bucket
//   while the query ran), `touched_pages` (pages the same query reads on a
//   fresh plain SQLite connection to the same database: the bound),
//   `fetched_over_touched`, and `fetched_after_pages` (pieces read in the
//   settle time after it returned: background prefetch).
//
// Sizes: the brief default (what CI runs) is 16 MiB databases and 1,000
// commits; TESSORADB_BENCH_FULL=1 runs 1 GiB and 10,000. Each figure is one
// iteration per round, $TESSORADB_BENCH_ROUNDS rounds (3 by default, 5 full).
// The large databases are made once and kept between runs under /tmp
// (TDB_BENCH_APP_DIR names another place).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "support/forwarding_bucket_table.hpp"
#include "support/published_file.hpp"
#include "tessoradb/tessoradb.h"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::bench::full_sizes;
using tessoradb::bench::rounds;

namespace rt = tessoradb::runtime;
namespace fs = std::filesystem;
using tessoradb::bench::ApplicationRemote;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::slice;
using tessoradb::bench::SideBySide;

std::uint64_t database_mib() {
  return full_sizes() ? 1024 : 16;
}
std::uint64_t pending_commits() {
  return full_sizes() ? 10'000 : 1'000;
}

fs::path kept_directory(std::string_view what) {
  const char* base = std::getenv("TDB_BENCH_APP_DIR");
  const fs::path root = base != nullptr ? fs::path(base) : fs::path("/tmp");
  return root / ("tdb-app-" + std::string(what) + "-" + std::to_string(database_mib()));
}

// Rows of about 1 KiB: 64 to a page.
constexpr int kRowBytes = 1000;
std::int64_t row_count() {
  return static_cast<std::int64_t>(database_mib() * 1024 * 1024 / (kRowBytes + 24));
}

void exec_plain(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

// A database of the application interface, closed and released at the end.
class AppDatabase {
 public:
  AppDatabase(const fs::path& path, std::uint64_t remote, const TessoraDbOpenOptionsV1* options) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_open_v1(slice(path.string()), remote, options, &handle_, &error), error,
          "open");
  }
  ~AppDatabase() {
    tessoradb_database_close_v1(handle_, nullptr);
    tessoradb_database_release_v1(handle_, nullptr);
  }
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  void execute(std::string_view sql, const TessoraDbBindingsV1* bindings = nullptr) const {
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_execute_v1(handle_, slice(sql), bindings, &result, sizeof result,
                                        &error),
          error, "execute");
  }

  // The number of rows of a query with one integer binding.
  std::uint64_t query(std::string_view sql, std::int64_t key) const {
    const tessoradb::bench::OneBinding binding(key);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    check(tessoradb_database_query_v1(handle_, slice(sql), binding.get(), &rows, &error), error,
          "query");
    std::uint64_t count = 0;
    check(tessoradb_rows_row_count_v1(rows, &count, &error), error, "row count");
    check(tessoradb_rows_release_v1(rows, &error), error, "rows release");
    return count;
  }

  void sync() const {
    tessoradb::bench::sync_published(handle_);
  }

 private:
  std::uint64_t handle_ = 0;
};

TessoraDbOpenOptionsV1 manual_sync_options() {
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  return options;
}

// Bytes of every regular file under `directory`, read once.
std::uint64_t read_every_file(const fs::path& directory) {
  std::uint64_t total = 0;
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      total += static_cast<std::uint64_t>(in.gcount());
    }
  }
  return total;
}

// ---- Open -----------------------------------------------------------------

constexpr std::string_view kPointQuery = "SELECT length(v) FROM t WHERE k = ?1";

// A local budget that holds the whole database with room to spare.
TessoraDbOpenOptionsV1 roomy_options() {
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.local_budget_bytes = std::uint64_t{4} << 30;
  return options;
}

// A local database of database_mib() MiB made through the interface once.
fs::path open_database() {
  const fs::path root = kept_directory("open");
  if (!fs::exists(root / "ready")) {
    fs::remove_all(root);
    fs::create_directories(root);
    const TessoraDbOpenOptionsV1 options = roomy_options();
    AppDatabase database(root / "db", 0, &options);
    database.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    // 64 MiB per transaction, so no commit is unusually large.
    const std::int64_t rows = row_count();
    const std::int64_t step = std::int64_t{64} * 1024 * 1024 / (kRowBytes + 24);
    for (std::int64_t from = 1; from <= rows; from += step) {
      const std::int64_t to = std::min(rows, from + step - 1);
      database.execute("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                       " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
                       ") INSERT INTO t SELECT i, randomblob(" + std::to_string(kRowBytes) +
                       ") FROM n");
    }
    std::ofstream(root / "ready") << "ready\n";
  }
  return root / "db";
}

void application_open(benchmark::State& state) {
  fs::path path;
  try {
    path = open_database();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  const std::int64_t key = row_count() / 2;
  const TessoraDbOpenOptionsV1 options = roomy_options();
  // Warm: both sides read what the previous one left in the page cache.
  (void)read_every_file(path);
  SideBySide side(state);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<AppDatabase> database;
    side.alternately(
        [&] {
          database = std::make_unique<AppDatabase>(path, 0, &options);
          if (database->query(kPointQuery, key) != 1) throw std::runtime_error("no row");
        },
        [&] { bytes = read_every_file(path); });
    database.reset();
  }
  side.report();
  state.counters["store_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// ---- Publish --------------------------------------------------------------

std::set<fs::path> files_under(const fs::path& directory) {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.insert(entry.path());
  }
  return files;
}

// Writes `bytes` to a new file and flushes it once.
void write_flushed(const fs::path& path, const std::vector<char>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open for writing");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) throw std::runtime_error("write");
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throw std::runtime_error("fsync");
  ::close(fd);
}

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void application_publish(benchmark::State& state, BenchDirectory::Place place) {
  const std::uint64_t commits = pending_commits();
  SideBySide side(state);
  double objects = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory local(BenchDirectory::OnTmpfs);
    BenchDirectory bucket(place);
    BenchDirectory copies(place);
    std::vector<fs::path> added;
    {
      ApplicationRemote remote(bucket.path());
      const TessoraDbOpenOptionsV1 options = manual_sync_options();
      AppDatabase database(local.path() / "db", remote.handle(), &options);
      database.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
      database.sync();
      for (std::uint64_t n = 0; n < commits; ++n) {
        database.execute("INSERT INTO t(v) VALUES ('a row of ordinary length')");
      }
      const std::set<fs::path> before = files_under(bucket.path());
      state.ResumeTiming();
      side.ours([&] { database.sync(); });
      state.PauseTiming();
      for (const fs::path& file : files_under(bucket.path())) {
        if (!before.contains(file)) added.push_back(file);
      }
    }
    std::vector<std::vector<char>> contents;
    for (const fs::path& file : added) contents.push_back(file_bytes(file));
    side.bound([&] {
      for (std::size_t k = 0; k < contents.size(); ++k) {
        write_flushed(copies.path() / std::to_string(k), contents[k]);
      }
    });
    objects += static_cast<double>(added.size());
    ++runs;
    state.ResumeTiming();
  }
  side.report();
  state.counters["commits"] = static_cast<double>(commits);
  state.counters["objects"] = runs > 0 ? objects / static_cast<double>(runs) : 0;
  // The work per commit, which the neighbours barely move.
  state.counters["cpu_us_per_commit"] =
      runs > 0 ? side.ours_process_cpu() * 1e6 / static_cast<double>(runs * commits) : 0;
}

// ---- Sparse ---------------------------------------------------------------

// A host bucket over a directory bucket that counts the pieces read.
class CountingBucketHost {
 public:
  explicit CountingBucketHost(std::shared_ptr<rt::BucketStorage> inner)
      : inner_(std::move(inner)) {}

  std::uint64_t pieces_read() const { return pieces_.load(); }

  static rt::BucketStorage& forwarded(void* context) {
    return *static_cast<CountingBucketHost*>(context)->inner_;
  }

  TessoraDbRuntimeBucketAdapterV1 table() {
    TessoraDbRuntimeBucketAdapterV1 t = tessoradb::test::forwarding_bucket_table(this);
    static const auto forwarding_get = t.get;
    t.get = [](void* c, const TessoraDbRuntimeBytesV1* key, TessoraDbRuntimeEmitV1 emit, void* sink,
               TessoraDbRuntimeHostErrorV1* error) {
      const std::int32_t status = forwarding_get(c, key, emit, sink, error);
      if (status == 0 && tessoradb::test::text_of(key).starts_with("pieces/")) {
        static_cast<CountingBucketHost*>(c)->pieces_.fetch_add(1);
      }
      return status;
    };
    return t;
  }

 private:
  std::shared_ptr<rt::BucketStorage> inner_;
  std::atomic<std::uint64_t> pieces_{0};
};

// A database of database_mib() MiB made with plain SQLite (kept as the
// bound's copy) and published by hand into a directory bucket, once.
struct SparseBucket {
  SparseBucket() {
    if (!fs::exists(root / "ready")) {
      fs::remove_all(root);
      fs::create_directories(root / "bucket");
      make_database();
      publish();
      std::ofstream(root / "ready") << "ready\n";
    }
  }

  void make_database() const {
    sqlite3* db = nullptr;
    if (sqlite3_open((root / "made.db").c_str(), &db) != SQLITE_OK) {
      throw std::runtime_error("open");
    }
    exec_plain(db, "PRAGMA page_size=65536");
    exec_plain(db, "PRAGMA journal_mode=WAL");
    exec_plain(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    exec_plain(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(row_count()) + ") INSERT INTO t SELECT i, randomblob(" +
                       std::to_string(kRowBytes) + ") FROM n");
    exec_plain(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }

  void publish() const {
    tessoradb::bench::publish_database_file(root / "made.db", root / "bucket");
  }

  // Pages the query reads on a fresh plain SQLite connection.
  std::uint64_t touched_pages(std::int64_t key) const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root / "made.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("open");
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, kPointQuery.data(), static_cast<int>(kPointQuery.size()), &statement,
                           nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    sqlite3_bind_int64(statement, 1, key);
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    sqlite3_finalize(statement);
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
    sqlite3_close(db);
    return static_cast<std::uint64_t>(current);
  }

  fs::path root = kept_directory("sparse");
};

void application_sparse(benchmark::State& state) {
  SparseBucket made;
  const std::int64_t key = row_count() / 2;
  const std::uint64_t touched = made.touched_pages(key);
  const auto settle = std::chrono::milliseconds(full_sizes() ? 2000 : 200);
  CountingBucketHost host(
      tessoradb::bench::must(rt::FilesystemBucketStorage::open(made.root / "bucket")));
  const TessoraDbRuntimeBucketAdapterV1 table = host.table();
  ApplicationRemote remote(table);
  double fetched = 0;
  double after = 0;
  double open_fetched = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory local(BenchDirectory::OnTmpfs);
    const TessoraDbOpenOptionsV1 options = manual_sync_options();
    const std::uint64_t before_open = host.pieces_read();
    {
      AppDatabase database(local.path() / "db", remote.handle(), &options);
      const std::uint64_t before = host.pieces_read();
      open_fetched += static_cast<double>(before - before_open);
      state.ResumeTiming();
      if (database.query(kPointQuery, key) != 1) throw std::runtime_error("no row");
      state.PauseTiming();
      const std::uint64_t returned = host.pieces_read();
      fetched += static_cast<double>(returned - before);
      std::this_thread::sleep_for(settle);
      after += static_cast<double>(host.pieces_read() - returned);
    }
    ++runs;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(runs);
  state.counters["touched_pages"] = static_cast<double>(touched);
  state.counters["fetched_pages"] = fetched / n;
  state.counters["fetched_over_touched"] = fetched / n / static_cast<double>(touched);
  state.counters["fetched_after_pages"] = after / n;
  state.counters["open_fetched_pages"] = open_fetched / n;
}

BENCHMARK(application_open)
    ->Name("ApplicationOpen/first_point_query")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK_CAPTURE(application_publish, disk, BenchDirectory::OnDisk)
    ->Name("ApplicationPublish/disk")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK_CAPTURE(application_publish, tmpfs, BenchDirectory::OnTmpfs)
    ->Name("ApplicationPublish/tmpfs")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(application_sparse)
    ->Name("ApplicationSparse/first_point_query")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

}  // namespace
