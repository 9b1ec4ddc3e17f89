// The first queries of a fresh sparse session over a large published
// database: how many pieces the bucket serves per page SQLite actually
// needed. The database (TDB_BENCH_SPARSE_MIB MiB, default 1024, 64 in a brief
// run, which on a fresh machine would otherwise spend most of its time
// making and publishing a gigabyte) is made once
// with plain SQLite (64 KiB pages, WAL, one table with an integer key) and
// published by hand into a directory bucket kept between runs
// (TDB_BENCH_SPARSE_DIR, default /tmp/tdb-sparse-open-bench-<MiB>).
//
// SparseFirstQuery/<prefetch>/<query> opens a new sparse session over an
// empty directory per iteration and runs one first query: a point read by
// key, or a range scan of about 1% of the rows. Counters: pages_touched
// (SQLite's cache misses on the connection), pieces_fetched (piece gets),
// fetched_per_touched, round_trips (every bucket call during the query),
// open_round_trips and connect_round_trips apart. FullDownload fetches every
// piece by the pinned batch fetch at read concurrency 16. Each row runs a
// fixed 20 fresh sessions (FullDownload 2 passes), so a 1 GiB run stays
// within minutes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"
#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/sparse_binding.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/bench_support.hpp"
#include "support/published_file.hpp"
#include "support/scripted_bucket.hpp"
#include "support/session_bench.hpp"

namespace {

namespace rt = tessoradb::runtime;
namespace fs = std::filesystem;
using tessoradb::bench::exec;
using tessoradb::bench::must;
using tessoradb::test::BucketOperation;
using tessoradb::test::ScriptedBucket;

// One profile for the branch options, the spawned session and the full download's reader, so the
// three agree on how the database is to be read.
constexpr auto kProfile = rt::SqliteEngineProfile::WalExclusiveV1;
// Rows of about 1 KiB: 64 to a page.
constexpr int kRowBytes = 1000;

// The environment wins over the run size. The value sets the row count and the default directory
// name, and std::stoull throws when the text does not start with a number.
std::uint64_t database_mib() {
  if (const char* text = std::getenv("TDB_BENCH_SPARSE_MIB")) return std::stoull(text);
  return tessoradb::bench::size_for_run<std::uint64_t>(1024, 64);
}

// The default name carries the size, so databases of different sizes sit side by side. A directory
// given by the environment does not, so its size setting must stay the one it was made with:
// row_count follows the setting, not the stored table. Give it a directory of its own, since an
// unfinished one is emptied.
fs::path bench_directory() {
  if (const char* text = std::getenv("TDB_BENCH_SPARSE_DIR")) return text;
  return fs::path("/tmp") / ("tdb-sparse-open-bench-" + std::to_string(database_mib()));
}

// Each row is reckoned at 1,024 bytes, the blob plus 24, so one MiB gives 1,024 rows: 1,048,576
// rows for 1,024 MiB and 65,536 for 64 MiB.
std::int64_t row_count() {
  return static_cast<std::int64_t>(database_mib() * 1024 * 1024 / (kRowBytes + 24));
}

// Makes the database with plain SQLite and publishes its pages by hand.
// Kept between runs: a "ready" file marks a finished bucket.
struct PublishedDatabase {
  // Without the ready file, whatever an interrupted run left is deleted and the database is made
  // again from nothing. With it, the bucket is opened as it stands.
  PublishedDatabase() {
    const fs::path ready = root / "ready";
    const fs::path bucket_directory = root / "bucket";
    if (!fs::exists(ready)) {
      fs::remove_all(root);
      fs::create_directories(bucket_directory);
      const fs::path database = root / "made.db";
      make_database(database);
      publish(database, bucket_directory);
      fs::remove(database);
      // Written last, after publishing has returned, so its presence implies a complete bucket.
      // Moving it earlier would let a later run accept half a database.
      std::ofstream(ready) << "ready\n";
    }
    inner = must(rt::FilesystemBucketStorage::open(bucket_directory));
    bucket = std::make_shared<ScriptedBucket>(inner);
    // Counts gets of keys under "pieces/" apart from the bucket's other calls. The hook captures
    // `this`, which holds because the one instance is a static that is neither copied nor moved.
    bucket->before_each([this](const tessoradb::test::BucketCall& call) {
      if (call.operation == BucketOperation::Get && call.key &&
          call.key->text().starts_with("pieces/")) {
        piece_gets.fetch_add(1);
      }
    });
    revision = rt::wire_records::decode_head(must(bucket->head_get())).value().revision;
  }

  static void make_database(const fs::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    // The page size has to come before WAL mode and the first table, because SQLite cannot change
    // it once the database is in WAL mode.
    exec(db, "PRAGMA page_size=65536");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    // The recursive query numbers the rows from 1 to row_count without gaps, so the keys that
    // first_query computes exist. Random blobs keep the pages different from one another.
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(row_count()) + ") INSERT INTO t SELECT i, randomblob(" +
        std::to_string(kRowBytes) + ") FROM n";
    exec(db, insert.c_str());
    // Moves the log's contents into the database file and empties the log, so publishing from the
    // file's path finds the rows there.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }

  static void publish(const fs::path& database, const fs::path& bucket_directory) {
    tessoradb::bench::publish_database_file(database, bucket_directory);
  }

  fs::path root = bench_directory();
  std::shared_ptr<rt::BucketStorage> inner;
  // Wraps `inner` and counts calls. Sessions go through this one, while the full download reads
  // `inner` directly and leaves the counts alone.
  std::shared_ptr<ScriptedBucket> bucket;
  rt::Digest revision = rt::Digest::of(std::string_view("none"));
  // Atomic because piece gets may run concurrently. The bucket's reset_counts does not clear it,
  // so first_query resets it separately.
  std::atomic<std::uint64_t> piece_gets{0};
};

// The first benchmark to ask pays for making or opening the database, before its timed loop
// starts; later ones share the result.
PublishedDatabase& published() {
  static PublishedDatabase database;
  return database;
}

enum class Prefetch { None, Statement, Default };
enum class Query { Point, Range };

// No value means no prefetch at all. Options are built anew for each connection, since they own
// their policies through unique pointers. The statement case fixes concurrency at 16, the same as
// the full download, so a difference between them does not come from that limit.
std::optional<rt::PrefetchOptions> prefetch_options(Prefetch prefetch) {
  switch (prefetch) {
    case Prefetch::None: return std::nullopt;
    case Prefetch::Statement:
      return must(rt::PrefetchOptions::create(
          std::make_unique<rt::TraceStatementPrefetchPolicy>(
              rt::TraceStatementPrefetchPolicy::defaults()),
          nullptr, std::make_unique<rt::FixedConcurrencyPolicy>(
              must(rt::FixedConcurrencyPolicy::create(16))),
          0, std::uint64_t{64} << 20, 16, 4096));
    case Prefetch::Default: return rt::PrefetchOptions::defaults();
  }
  return std::nullopt;
}

// Reading also resets: the last argument of 1 sets SQLite's counter back to zero, so a call
// returns the misses since the previous call. It runs through the connection's own call, which
// hands over the state holding the SQLite handle, and gives 0 when there is no connection.
std::int64_t cache_misses(const rt::SqliteSessionRuntime& connection) {
  return must(connection.call([](rt::SqliteSessionState& state) -> rt::Result<std::int64_t> {
    int current = 0;
    int highest = 0;
    if (!state.connection()) return 0;
    sqlite3_db_status(state.connection()->handle(), SQLITE_DBSTATUS_CACHE_MISS, &current,
                      &highest, 1);
    return current;
  }));
}

// Each iteration opens a session with no local pages, connects, runs one query and closes.
// Counters are cleared between these stages, so the bucket calls of opening, connecting and
// querying are added to separate totals.
void first_query(benchmark::State& state, Prefetch prefetch, Query query) {
  PublishedDatabase& database = published();
  const fs::path scratch = database.root / "sessions";
  const std::int64_t rows = row_count();
  double touched = 0, fetched = 0, trips = 0, open_trips = 0, connect_trips = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the previous iteration's local store, whose pages would otherwise spare this session
    // its bucket reads.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    database.bucket->reset_counts();
    auto spawned = must(rt::spawn_captured(
        rt::DirectoryStoreOpener{scratch / "local",
                                 tessoradb::bench::session_branch_options(kProfile)},
        rt::SqliteConfig{(scratch / "app.db").string(), std::nullopt}, kProfile,
        *rt::platform::FileSystem::os(),
        rt::SparseBinding{rt::SparseBucketStorageSource{database.bucket, 16}, std::nullopt}));
    auto session = std::make_shared<rt::SqliteSession>(std::move(spawned));
    open_trips += static_cast<double>(database.bucket->total_calls());
    database.bucket->reset_counts();
    auto connection = must(rt::connect_with_prefetch_options(*session, 0, std::nullopt, nullptr,
                                                             prefetch_options(prefetch)));
    connect_trips += static_cast<double>(database.bucket->total_calls());
    (void)cache_misses(connection);
    // The bucket's calls, the piece gets and, just above, SQLite's misses are cleared after
    // connecting and before the clock resumes, so the figures below start from the query.
    database.bucket->reset_counts();
    database.piece_gets.store(0);
    state.ResumeTiming();

    if (query == Query::Point) {
      // Half the row count is a key in the middle of the table, 524,288 at the default size.
      auto result = connection.execute(
          "SELECT length(v) FROM t WHERE k = ?1",
          rt::SqliteBindings::positional({rt::SqliteValue::integer(rows / 2)}));
      if (!result) state.SkipWithError(result.error().message().c_str());
    } else {
      // Starts a third of the way in, away from the point read's key. With 1,048,576 rows it
      // covers keys 349,525 to 360,010, both included: 10,486 rows, or about 164 pages at 64 rows
      // a page.
      const std::int64_t from = rows / 3;
      auto result = connection.execute(
          "SELECT sum(length(v)) FROM t WHERE k BETWEEN ?1 AND ?2",
          rt::SqliteBindings::positional(
              {rt::SqliteValue::integer(from), rt::SqliteValue::integer(from + rows / 100)}));
      if (!result) state.SkipWithError(result.error().message().c_str());
    }

    state.PauseTiming();
    // The counts are taken before the session closes, so bucket calls made by closing stay out of
    // the query's total.
    trips += static_cast<double>(database.bucket->total_calls());
    fetched += static_cast<double>(database.piece_gets.exchange(0));
    touched += static_cast<double>(cache_misses(connection));
    (void)session->close();
    ++runs;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(runs);
  state.counters["pages_touched"] = touched / n;
  state.counters["pieces_fetched"] = fetched / n;
  // A ratio of the totals over the runs, not a mean of ratios: 40 pieces for 20 missed pages gives
  // 2. The test avoids dividing by zero when SQLite reported no misses.
  state.counters["fetched_per_touched"] = touched > 0 ? fetched / touched : 0;
  state.counters["round_trips"] = trips / n;
  state.counters["open_round_trips"] = open_trips / n;
  state.counters["connect_round_trips"] = connect_trips / n;
}

// Pinning the revision and preparing the reads happen once, before the loop, so a pass measures
// fetching alone. The reads stay valid for both passes because they are passed on unchanged.
void full_download(benchmark::State& state) {
  PublishedDatabase& database = published();
  auto reader = must(
      rt::RemoteReader::with_platform_reader(database.inner, kProfile, std::nullopt, 16));
  const rt::PinnedRevisionRead pinned = must(reader.pin_revision_read(database.revision));
  std::vector<rt::PreparedPieceRead> reads;
  const auto digests = pinned.piece_digests();
  for (std::uint64_t index = 0; index < digests.size(); ++index) {
    // The position in the digest list is the page's index, so the two must be taken from the same
    // pinned revision.
    reads.push_back(must(reader.prepare_piece_read(pinned, index, digests[index])));
  }
  double bytes = 0;
  for (auto _ : state) {
    auto pages = reader.fetch_prepared_pieces(reads);
    if (!pages) state.SkipWithError(pages.error().message().c_str());
    bytes += static_cast<double>(reads.size() * rt::kPageBytes);
    benchmark::DoNotOptimize(pages);
  }
  state.counters["pieces"] = static_cast<double>(reads.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The setup is paused out of the measured time, so a count chosen by the library from the short
// query time could demand a great many slow session openings.
BENCHMARK_CAPTURE(first_query, no_prefetch/point, Prefetch::None, Query::Point)
    ->Name("SparseFirstQuery/no_prefetch/point")
    ->Iterations(20);
BENCHMARK_CAPTURE(first_query, no_prefetch/range, Prefetch::None, Query::Range)
    ->Name("SparseFirstQuery/no_prefetch/range")
    ->Iterations(20);
BENCHMARK_CAPTURE(first_query, statement_prefetch/point, Prefetch::Statement, Query::Point)
    ->Name("SparseFirstQuery/statement_prefetch/point")
    ->Iterations(20);
BENCHMARK_CAPTURE(first_query, statement_prefetch/range, Prefetch::Statement, Query::Range)
    ->Name("SparseFirstQuery/statement_prefetch/range")
    ->Iterations(20);
BENCHMARK_CAPTURE(first_query, default_prefetch/point, Prefetch::Default, Query::Point)
    ->Name("SparseFirstQuery/default_prefetch/point")
    ->Iterations(20);
BENCHMARK_CAPTURE(first_query, default_prefetch/range, Prefetch::Default, Query::Range)
    ->Name("SparseFirstQuery/default_prefetch/range")
    ->Iterations(20);
// Wall time, because the calling thread's processor time would leave out waiting and work done on
// other threads.
BENCHMARK(full_download)
    ->Name("FullDownload")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
