// The session keeps whole table scans between queries, keyed by the image
// the query's snapshot was pinned on: a repeated query over an unchanged
// database reads no reader, and any change of the image is seen by the next
// query as if nothing had been kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytical_fixture.hpp"
#include "runtime/session/analytical_reader_pool.hpp"

namespace tessoradb::analytics::testing {
namespace table_scan_cache_test {
namespace {

using runtime::SqliteValueKind;

class ScanCacheTest : public AnalyticalSessionTest {
 protected:
  runtime::AnalyticalScanCache& cache() { return *session_->analytical_readers()->scan_cache(); }

  // The one-row answer SQLite's own engine gives, as DuckDB values of the
  // query's integer columns.
  std::vector<DuckDbValue> sqlite_integers(const std::string& sql) {
    auto rows = writer_->execute(sql, SqliteBindings());
    if (!rows) throw std::runtime_error(rows.error().debug_string());
    std::vector<DuckDbValue> values;
    for (const SqliteValue& value : rows->rows.at(0)) {
      if (value.kind() == SqliteValueKind::Null) {
        values.emplace_back(DuckDbNull{});
      } else {
        values.push_back(signed_value(value.as_integer().value()));
      }
    }
    return values;
  }
};

// Everything a host can see of the answer is the same whether the rows
// came from the readers or from the cache, the counters included.
TEST_F(ScanCacheTest, ARepeatedQueryReadsTheCacheAndAnswersTheSame) {
  make_t(5000);
  const std::string sql =
      "SELECT count(*), sum(v), sum(n), count(s), min(d), max(ts), max(b) FROM t";
  const DuckDbQueryResult first = query_ok(sql);
  EXPECT_EQ(cache().entry_count(), 1u);
  EXPECT_EQ(cache().hits(), 0u);
  const DuckDbQueryResult second = query_ok(sql);
  EXPECT_EQ(cache().hits(), 1u);
  EXPECT_EQ(second.columns, first.columns);
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(second.metrics.scans, first.metrics.scans);
  EXPECT_EQ(second.metrics.partitions, first.metrics.partitions);
  EXPECT_EQ(second.metrics.batches, first.metrics.batches);
  EXPECT_EQ(second.metrics.rows, first.metrics.rows);
  EXPECT_EQ(second.metrics.readers, first.metrics.readers);

  // Another projection of the same table is another scan.
  (void)query_ok("SELECT sum(v) FROM t");
  EXPECT_EQ(cache().entry_count(), 2u);
  EXPECT_EQ(cache().hits(), 1u);
}

class ScanCacheProfileTest : public ScanCacheTest,
                             public ::testing::WithParamInterface<runtime::SqliteEngineProfile> {
 protected:
  // A fresh database of the test's profile in place of the fixture's.
  void restart_on_profile() {
    runtime_.reset();
    writer_.reset();
    ASSERT_TRUE(session_->close().has_value());
    session_.reset();
    std::filesystem::remove_all(scratch_.path());
    std::filesystem::create_directories(scratch_.path());
    open_session(GetParam());
    writer_.emplace(connect_ok());
  }
};

// After every kind of change the next query answers as SQLite does; a
// rolled back transaction changes nothing, so its query is served from the
// cache.
TEST_P(ScanCacheProfileTest, EveryChangeOfTheDatabaseIsSeenByTheNextQuery) {
  restart_on_profile();
  make_t(3000);
  exec("CREATE TABLE other(x)");
  const std::string sql = "SELECT count(*), sum(v), sum(id * v) FROM t";
  struct Change {
    const char* what;
    std::function<void()> run;
    bool served_from_cache;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, true},
      {"autocommit update", [&] { exec("UPDATE t SET v = v + 7 WHERE id = 1500"); }, false},
      {"transaction",
       [&] {
         exec("BEGIN");
         exec("UPDATE t SET v = v - 1 WHERE id = 1");
         exec("DELETE FROM t WHERE id = 2999");
         exec("COMMIT");
       },
       false},
      {"rollback",
       [&] {
         exec("BEGIN");
         exec("UPDATE t SET v = 0");
         exec("ROLLBACK");
       },
       true},
      {"commit to another table", [&] { exec("INSERT INTO other VALUES (1)"); }, false},
      {"insert past the last rowid", [&] { exec("INSERT INTO t(id, v) VALUES (5000, 5)"); }, false},
      {"reopened session",
       [&] {
         runtime_.reset();
         writer_.reset();
         reopen_session();
         writer_.emplace(connect_ok());
       },
       false},
  };
  (void)query_ok(sql);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.run();
    const std::uint64_t hits = cache().hits();
    EXPECT_EQ(query_ok(sql).rows.at(0), sqlite_integers(sql));
    EXPECT_EQ(cache().hits(), hits + (change.served_from_cache ? 1 : 0));
    EXPECT_EQ(query_ok(sql).rows.at(0), sqlite_integers(sql));
  }

  // A new column is seen at once, by the plan and by the cached rows alike.
  exec("ALTER TABLE t ADD COLUMN w INTEGER");
  exec("UPDATE t SET w = 2 WHERE id <= 10");
  EXPECT_EQ(query_ok("SELECT sum(w) FROM t").rows.at(0), sqlite_integers("SELECT sum(w) FROM t"));
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, ScanCacheProfileTest, runtime::test_sqlite_session::kBothProfiles,
                         runtime::test_sqlite_session::profile_name);

// Only a rowid table's complete, successful scans are kept: a view's rows
// may differ from one run to the next, and a failed scan fails again the
// same way.
TEST_F(ScanCacheTest, ViewsAndFailedScansAreNeverKept) {
  exec("CREATE TABLE bad(id INTEGER PRIMARY KEY, v INTEGER)");
  exec("INSERT INTO bad VALUES (1, 1), (2, 'text'), (3, 3)");
  const std::string failure = query_error("SELECT sum(v) FROM bad");
  EXPECT_NE(failure.find("does not match its declared DuckDB type"), std::string::npos) << failure;
  EXPECT_EQ(query_error("SELECT sum(v) FROM bad"), failure);

  exec("CREATE TABLE pool(id INTEGER PRIMARY KEY, v INTEGER)");
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1000) "
       "INSERT INTO pool SELECT i, i FROM k");
  exec("CREATE VIEW noisy AS SELECT v FROM pool ORDER BY random() LIMIT 1");
  const auto first = query_ok("SELECT v FROM noisy");
  bool differs = false;
  for (int attempt = 0; attempt < 5 && !differs; ++attempt) {
    differs = query_ok("SELECT v FROM noisy").rows != first.rows;
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(cache().entry_count(), 0u);
  EXPECT_EQ(cache().hits(), 0u);
}

// A scan larger than the budget is read from the readers every time and
// answers correctly; smaller ones still fit, and the least recently used
// goes first.
TEST_F(ScanCacheTest, TheBudgetBoundsWhatIsKept) {
  make_t(20000);
  exec("CREATE TABLE small(id INTEGER PRIMARY KEY, v INTEGER)");
  exec("INSERT INTO small VALUES (1, 10), (2, 20)");
  exec("CREATE TABLE little(id INTEGER PRIMARY KEY, v INTEGER)");
  exec("INSERT INTO little VALUES (1, 1)");
  (void)query_ok("SELECT sum(v) FROM small");
  const std::uint64_t one_small = cache().held_bytes();
  ASSERT_GT(one_small, 0u);
  cache().set_budget_bytes(one_small * 5 / 4);
  EXPECT_EQ(cache().entry_count(), 1u);

  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_EQ(query_ok("SELECT sum(v), count(s) FROM t").rows.at(0),
              (std::vector<DuckDbValue>{DuckDbValue(DuckDbSigned{200010000}),
                                        signed_value(20000)}));
  }
  EXPECT_EQ(cache().entry_count(), 1u) << "the large scan is not kept";
  EXPECT_LE(cache().held_bytes(), cache().budget_bytes());

  EXPECT_EQ(query_ok("SELECT sum(v) FROM little").rows.at(0),
            (std::vector<DuckDbValue>{DuckDbValue(DuckDbSigned{1})}));
  EXPECT_EQ(cache().entry_count(), 1u) << "the older entry made room";
  const std::uint64_t hits = cache().hits();
  EXPECT_EQ(query_ok("SELECT sum(v) FROM little").rows.at(0),
            (std::vector<DuckDbValue>{DuckDbValue(DuckDbSigned{1})}));
  EXPECT_EQ(cache().hits(), hits + 1);
}

// Queries on several runtimes at once, while a writer commits: each sees at
// least every commit that had returned before it started and none that had
// not yet begun when it ended.
TEST_F(ScanCacheTest, ConcurrentQueriesNeverSeeAnOlderStateThanTheirStart) {
  make_t(4000);
  constexpr std::int64_t kBase = 8002000;
  constexpr int kCommits = 20;
  std::atomic<int> started{0};
  std::atomic<int> committed{0};
  std::atomic<bool> writing{true};
  std::vector<std::string> faults(3);
  std::vector<std::thread> readers;
  for (std::size_t index = 0; index < faults.size(); ++index) {
    readers.emplace_back([&, index] {
      auto opened = DuckDbAnalyticalRuntime::open(real_duckdb_library_path(), 2, false);
      if (!opened) {
        faults[index] = opened.error().message();
        return;
      }
      auto& runtime = **opened;
      do {
        const int before = committed.load();
        auto result = runtime.query_with(*session_, "SELECT sum(v) FROM t", SqliteBindings());
        const int after = started.load();
        if (!result) {
          faults[index] = result.error().message();
          return;
        }
        const auto* sum = std::get_if<DuckDbSigned>(&result->rows.at(0).at(0));
        const std::int64_t seen = sum == nullptr ? -1 : static_cast<std::int64_t>(*sum) - kBase;
        if (seen < before || seen > after) {
          faults[index] = "saw " + std::to_string(seen) + " commits, expected " +
                          std::to_string(before) + " to " + std::to_string(after);
          return;
        }
      } while (writing.load());
    });
  }
  for (int commit = 0; commit < kCommits; ++commit) {
    started.fetch_add(1);
    exec("UPDATE t SET v = v + 1 WHERE id = 1");
    committed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writing.store(false);
  for (auto& reader : readers) reader.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_EQ(query_ok("SELECT sum(v) FROM t").rows.at(0),
            (std::vector<DuckDbValue>{DuckDbValue(DuckDbSigned{kBase + kCommits})}));
}

}  // namespace
}  // namespace table_scan_cache_test
}  // namespace tessoradb::analytics::testing
