#include "interface/duckdb_analytics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/duckdb_idle_runtimes.hpp"
#include "interface/option_records.hpp"
#include "interface/session_opening.hpp"
#include "interface/sessions.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::interface {
namespace {

std::string library() {
  const char* path = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  return path != nullptr ? path : "";
}

class DuckDbHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (library().empty()) GTEST_SKIP() << "TESSORADB_DUCKDB_LIBRARY is unset";
  }

  std::uint64_t open_session(std::int64_t rows) {
    const auto root = (scratch_ / ("s" + std::to_string(opened_++))).string();
    std::filesystem::create_directories(root);
    TessoraDbRuntimeOpenOptionsV1 record;
    tessoradb_runtime_open_options_init_v1(&record);
    record.root_data = root.data();
    record.root_length = root.size();
    record.client_id_data = "duckdb";
    record.client_id_length = 6;
    auto token = open_local_session(*parse_open_options(record), nullptr);
    EXPECT_TRUE(token.has_value()) << token.error().debug_string();
    execute(*token, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
    execute(*token, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                        std::to_string(rows) + ") INSERT INTO t SELECT i, i FROM k");
    return *token;
  }

  static void execute(std::uint64_t session, const std::string& sql) {
    TessoraDbRuntimeBytesV1 text{reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size()};
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    ASSERT_EQ(tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, nullptr), 0)
        << sql;
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
  }

  static std::uint64_t open_handle(std::uint64_t session, std::uint64_t readers = 2,
                                   std::uint32_t flags = 0) {
    auto handle = open_duckdb(session, DuckDbOptions{library(), readers, flags});
    EXPECT_TRUE(handle.has_value()) << handle.error().debug_string();
    return handle.value_or(0);
  }

  static std::string query_outcome(std::uint64_t handle, const std::string& sql) {
    auto result = query_duckdb(handle, sql, runtime::SqliteBindings());
    if (!result) return result.error().message();
    const auto* count = std::get_if<analytics::DuckDbSigned>(&result->rows.at(0).at(0));
    return count != nullptr ? std::to_string(static_cast<std::int64_t>(*count)) : "(not a count)";
  }

  test::ScratchDirectory scratch_;
  int opened_ = 0;
};

// Queries on other threads while the handle closes: each either ran whole
// (the close waited for it) or found the handle closed; none saw DuckDB
// close under it.
TEST_F(DuckDbHandles, CloseWaitsForRunningQueries) {
  const std::uint64_t session = open_session(20'000);
  const std::uint64_t handle = open_handle(session);
  std::atomic<int> answered{0};
  std::atomic<bool> closed{false};
  std::vector<std::string> unexpected;
  std::mutex unexpected_mutex;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      for (;;) {
        const bool after_close = closed.load();
        const std::string outcome =
            query_outcome(handle, "SELECT count(*) FROM t a JOIN t b USING (id)");
        ++answered;
        if (outcome == "DuckDB analytical handle is closed") return;
        if (outcome != "20000" || after_close) {
          std::lock_guard lock(unexpected_mutex);
          unexpected.push_back(outcome);
          return;
        }
      }
    });
  }
  while (answered.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(close_duckdb(handle).has_value());
  closed = true;
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  ASSERT_TRUE(release_duckdb(handle).has_value());
  ASSERT_TRUE(close_session(session).has_value());
}

TEST_F(DuckDbHandles, ASessionCloseClosesOnlyItsOwnHandles) {
  const std::uint64_t first = open_session(10);
  const std::uint64_t second = open_session(20);
  const std::uint64_t a = open_handle(first);
  const std::uint64_t b = open_handle(second);
  const std::uint64_t c = open_handle(first, 1);
  ASSERT_TRUE(close_session(first).has_value());
  EXPECT_EQ(query_outcome(a, "SELECT count(*) FROM t"), "DuckDB analytical handle is closed");
  EXPECT_EQ(query_outcome(c, "SELECT count(*) FROM t"), "DuckDB analytical handle is closed");
  EXPECT_EQ(query_outcome(b, "SELECT count(*) FROM t"), "20");
  // Still registered until released; the session itself releases as usual.
  EXPECT_EQ(release_duckdb(b).error().message(),
            "DuckDB analytical handle must be closed before release");
  for (std::uint64_t handle : {a, c}) EXPECT_TRUE(release_duckdb(handle).has_value());
  EXPECT_TRUE(close_duckdb(b).has_value());
  EXPECT_TRUE(release_duckdb(b).has_value());
  EXPECT_TRUE(release_session(first).has_value());
  EXPECT_TRUE(close_session(second).has_value());
}

// A restricted handle's runtime outlives the handle, idle, for the session's
// next handle of the same library and reader count. That handle still reads
// the state committed before each of its queries, schema changes included,
// and the session's close lets the idle runtimes go.
TEST_F(DuckDbHandles, AClosedRestrictedHandleLeavesItsRuntimeToTheSessionsNextOne) {
  constexpr std::uint32_t kRestricted = 1;
  const std::uint64_t session = open_session(10);
  const std::uint64_t first = open_handle(session, 2, kRestricted);
  EXPECT_EQ(query_outcome(first, "SELECT count(*) FROM t"), "10");
  ASSERT_TRUE(close_duckdb(first).has_value());
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 1u);
  // Closed is closed, whatever became of its runtime.
  EXPECT_EQ(query_outcome(first, "SELECT count(*) FROM t"), "DuckDB analytical handle is closed");
  ASSERT_TRUE(release_duckdb(first).has_value());

  execute(session, "INSERT INTO t VALUES (11, 11)");
  const std::uint64_t second = open_handle(session, 2, kRestricted);
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 0u);
  EXPECT_EQ(query_outcome(second, "SELECT count(*) FROM t"), "11");
  execute(session, "ALTER TABLE t ADD COLUMN w INTEGER");
  execute(session, "UPDATE t SET w = 1 WHERE id <= 3");
  execute(session, "CREATE TABLE u(x INTEGER)");
  EXPECT_EQ(query_outcome(second, "SELECT count(w) FROM t"), "3");
  EXPECT_EQ(query_outcome(second, "SELECT count(*) FROM u"), "0");
  // Restricted still: the reused runtime admits no more than a fresh one.
  EXPECT_TRUE(query_outcome(second, "CREATE TABLE d(x INTEGER)")
                  .starts_with("query accepts only read-only SQL"));

  // Another reader count, or an unrestricted handle, never takes it; an
  // unrestricted runtime is never kept.
  const std::uint64_t wider = open_handle(session, 3, kRestricted);
  const std::uint64_t open_ended = open_handle(session, 2);
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 0u);
  for (std::uint64_t handle : {second, wider, open_ended}) {
    ASSERT_TRUE(close_duckdb(handle).has_value());
    ASSERT_TRUE(release_duckdb(handle).has_value());
  }
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 2u);

  // A handle still open when the session closes leaves nothing behind either.
  const std::uint64_t last = open_handle(session, 2, kRestricted);
  ASSERT_TRUE(close_session(session).has_value());
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 0u);
  EXPECT_EQ(query_outcome(last, "SELECT count(*) FROM t"), "DuckDB analytical handle is closed");
  ASSERT_TRUE(release_duckdb(last).has_value());
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 0u);
  ASSERT_TRUE(release_session(session).has_value());
}

// An idle runtime keeps its library loaded, but never in the way of a host
// that names another one (here the same file by its bare name, another
// identity): it is let go first, so the other library is loaded instead of
// being refused as a second active one.
TEST_F(DuckDbHandles, AnIdleRuntimeGivesWayToAnotherLibrary) {
  const std::uint64_t session = open_session(1);
  const std::uint64_t kept = open_handle(session, 2, 1);
  ASSERT_TRUE(close_duckdb(kept).has_value());
  ASSERT_TRUE(release_duckdb(kept).has_value());
  ASSERT_EQ(duckdb_idle_runtimes::count_for_testing(session), 1u);
  auto other = open_duckdb(session, DuckDbOptions{"libduckdb.so", 2, 1});
  // Whether the bare name loads depends on the loader's search path and on
  // whether the first copy stayed resident; a refusal it must not be.
  if (other) {
    ASSERT_TRUE(close_duckdb(*other).has_value());
    ASSERT_TRUE(release_duckdb(*other).has_value());
  } else {
    EXPECT_FALSE(
        other.error().message().starts_with("another DuckDB shared library is already active"))
        << other.error().message();
  }
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), other ? 1u : 0u);
  ASSERT_TRUE(close_session(session).has_value());
  EXPECT_EQ(duckdb_idle_runtimes::count_for_testing(session), 0u);
}

TEST(DuckDbOptionsTest, ChecksTheRecordFieldByField) {
  const std::string path = "libduckdb.so";
  const auto record = [&](auto change) {
    TessoraDbRuntimeDuckDbOptionsV1 options;
    tessoradb_runtime_duckdb_options_init_v1(&options);
    options.source_data = reinterpret_cast<const std::uint8_t*>(path.data());
    options.source_length = path.size();
    change(options);
    return options;
  };
  using Options = TessoraDbRuntimeDuckDbOptionsV1;
  const struct {
    Options options;
    const char* error;
  } cases[] = {
      {record([](Options& o) { o.size = 31; }), "DuckDB options have the wrong structure size"},
      {record([](Options& o) { o.version = 2; }), "DuckDB options have an unsupported ABI version"},
      {record([](Options& o) { o.flags = 2; }), "DuckDB options contain unknown flags"},
      {record([](Options& o) { o.source_data = nullptr; }),
       "DuckDB source data is null for a nonempty slice"},
      {record([](Options& o) {
         o.source_data = reinterpret_cast<const std::uint8_t*>("\xff");
         o.source_length = 1;
       }),
       "DuckDB source is not UTF-8"},
      {record([](Options& o) { o.source_length = 0; }), "DuckDB source must not be empty"},
      {record([](Options& o) {
         o.source_data = reinterpret_cast<const std::uint8_t*>("libduckdb.so\0x");
         o.source_length = 14;
       }),
       "DuckDB source must not contain an embedded NUL byte"},
      {record([](Options& o) { o.reader_count = 0; }),
       "DuckDB reader count must be between 1 and 64"},
      {record([](Options& o) { o.reader_count = 65; }),
       "DuckDB reader count must be between 1 and 64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_duckdb_options(c.options);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().kind(), runtime::ErrorKind::ContractViolation);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  auto restricted = parse_duckdb_options(record([](Options& o) {
    o.flags = 1;
    o.reader_count = 64;
  }));
  ASSERT_TRUE(restricted.has_value());
  EXPECT_EQ(restricted->source, path);
  EXPECT_EQ(restricted->reader_count, 64u);
  EXPECT_EQ(restricted->flags, 1u);
}

}  // namespace
}  // namespace tessoradb::interface
