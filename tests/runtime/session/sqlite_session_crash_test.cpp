// A process writing through two connections of a session is killed at
// arbitrary points. The child reports each row whose observed transaction
// returned before it starts the next one; after every kill a new session
// must open and hold every reported row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "runtime/session/sqlite_session_fixture.hpp"
#include "support/child_process.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

constexpr int kRounds = 6;
// Nothing publishes here, so every round's commits stay in the local
// budget: room for as many as a fast writer makes before each kill.
constexpr std::uint64_t kBudgetPieces = 1 << 16;
constexpr std::uint32_t kReady = 0xFFFF'FFFFu;

class CrashTest : public SqliteSessionTest,
                  public ::testing::WithParamInterface<SqliteEngineProfile> {
 protected:
  // The child: alternates two connections, reporting each row once its
  // transaction returned. Never returns.
  [[noreturn]] void write_until_killed(int report) {
    try {
      open_session(GetParam(), kBudgetPieces);
      SqliteSessionRuntime a = connect_ok();
      SqliteSessionRuntime b = connect_ok();
      (void)ok(a.execute("CREATE TABLE IF NOT EXISTS t(x INTEGER PRIMARY KEY)", none()));
      auto next = static_cast<std::uint32_t>(
          single_integer(ok(a.execute("SELECT count(*) FROM t", none()))));
      if (write(report, &kReady, sizeof kReady) != sizeof kReady) _exit(3);
      for (;; ++next) {
        const SqliteSessionRuntime& writer = next % 2 == 0 ? a : b;
        auto written = writer.transact_observed(
            {StatementCall("INSERT INTO t VALUES (?)",
                           SqliteBindings::positional({SqliteValue::integer(next)}))},
            TransactionMode::Immediate);
        if (!written || !written->second) _exit(4);
        if (write(report, &next, sizeof next) != sizeof next) _exit(5);
      }
    } catch (...) {
      _exit(2);
    }
  }
};

TEST_P(CrashTest, EveryReturnedCommitSurvivesAKill) {
  std::mt19937 random(20'261'212u);
  std::set<std::uint32_t> promised;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::ReportingChild child([this](int report) { write_until_killed(report); });
    ASSERT_TRUE(child.started());

    // The kill point: anywhere in the next few transactions.
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random));
    ASSERT_EQ(test::kill_after_promises(child, kReady, round % 2 == 1, delay, promised),
              std::nullopt);

    open_session(GetParam(), kBudgetPieces);
    SqliteSessionRuntime reader = connect_ok();
    const SqliteRows rows = ok(reader.execute("SELECT x FROM t ORDER BY x", none()));
    std::set<std::uint32_t> kept;
    for (const SqliteRow& row : rows.rows)
      kept.insert(static_cast<std::uint32_t>(*row[0].as_integer()));
    for (std::uint32_t n : promised) EXPECT_TRUE(kept.contains(n)) << "lost row " << n;
    EXPECT_EQ(kept.size(), kept.empty() ? 0u : *kept.rbegin() + 1) << "rows are contiguous";
    ASSERT_TRUE(reader.close().has_value());
    ASSERT_TRUE(session_->close().has_value());
    session_.reset();
  }
  EXPECT_FALSE(promised.empty()) << "no transaction ever returned before a kill";
}

INSTANTIATE_TEST_SUITE_P(Profiles, CrashTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
