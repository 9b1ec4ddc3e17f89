// The connection handle end to end over real SQLite and the file store:
// several connections of one session, the committed flag of observed
// calls, the initialization-commit observation, and the handle's refusals.
#include "runtime/session/sqlite_session_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/owner/owner_handoffs.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class HandleTest : public ProfileSessionTest {};

SqliteBindings one(std::int64_t value) {
  return SqliteBindings::positional({SqliteValue::integer(value)});
}

TEST_P(HandleTest, ConnectionsSeeEachOthersCommitsWhichSurviveTheSession) {
  SqliteSessionRuntime a = connect_ok();
  SqliteSessionRuntime b = connect_ok();
  (void)ok(a.execute("CREATE TABLE t(x)", none()));
  for (std::int64_t k = 0; k < 5; ++k) {
    SqliteSessionRuntime& writer = k % 2 == 0 ? a : b;
    SqliteSessionRuntime& reader = k % 2 == 0 ? b : a;
    EXPECT_TRUE(ok(writer.execute_observed("INSERT INTO t VALUES (?)", one(k))).second);
    EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), k + 1);
  }
  reopen_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT sum(x) FROM t", none()))), 10);
}

TEST_P(HandleTest, TheCommittedFlagIsTheConnectionsOwn) {
  SqliteSessionRuntime a = connect_ok();
  SqliteSessionRuntime b = connect_ok();
  (void)ok(a.execute("CREATE TABLE t(x)", none()));
  const std::uint64_t commits = outbox_length();
  const auto managed = ok(a.transact_observed({StatementCall("INSERT INTO t VALUES (1)", none()),
                                               StatementCall("INSERT INTO t VALUES (2)", none())},
                                              TransactionMode::Immediate));
  EXPECT_TRUE(managed.second);
  EXPECT_EQ(outbox_length(), commits + 1);

  // Open transactions commit nothing until COMMIT.
  EXPECT_FALSE(ok(a.execute_observed("BEGIN", none())).second);
  EXPECT_FALSE(ok(a.execute_observed("INSERT INTO t VALUES (3)", none())).second);
  EXPECT_TRUE(ok(a.execute_observed("COMMIT", none())).second);

  // A's SELECT waits in its authorizer while B commits.
  std::latch reading(1);
  std::latch committed(1);
  std::atomic<bool> first = true;
  ASSERT_TRUE(a.set_authorizer([&](const SqliteAuthorizerRequest&) {
                 if (first.exchange(false)) {
                   reading.count_down();
                   committed.wait();
                 }
                 return SqliteAuthorizerDecision::Allow;
               }).has_value());
  std::optional<Result<std::pair<SqliteRows, bool>>> selected;
  std::jthread select([&] { selected = a.execute_observed("SELECT count(*) FROM t", none()); });
  reading.wait();
  EXPECT_TRUE(ok(b.execute_observed("INSERT INTO t VALUES (4)", none())).second);
  committed.count_down();
  select.join();
  ASSERT_TRUE(selected.has_value());
  EXPECT_FALSE(ok(std::move(*selected)).second) << "B's commit is not A's";
}

TEST_P(HandleTest, InquiriesDescribeWithoutRunning) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  const std::uint64_t commits = outbox_length();
  EXPECT_TRUE(ok(connection.statement_readonly("SELECT x FROM t")));
  EXPECT_FALSE(ok(connection.statement_readonly("INSERT INTO t VALUES (1)")));
  EXPECT_EQ(ok(connection.statement_info("INSERT INTO t VALUES (?)")).parameter_count, 1);
  EXPECT_EQ(ok(connection.statement_pragma("PRAGMA foreign_keys=ON")),
            std::optional<StatementPragma>(StatementPragma{"foreign_keys", true}));
  EXPECT_EQ(ok(connection.statement_metadata("SELECT x FROM t")).second.columns,
            std::vector<std::string>{"x"});
  EXPECT_EQ(outbox_length(), commits);
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 0);
  EXPECT_FALSE(ok(connection.read_only()));
  EXPECT_FALSE(ok(connection.main_file_read_only()));
  EXPECT_FALSE(ok(connection.has_remote_reader()));
  EXPECT_NE(ok(connection.sqlite_thread_id()), std::nullopt);
  EXPECT_EQ(ok(connection.sqlite_thread_id()), connection.thread_id());
  EXPECT_EQ(ok(connection.status()).pending_commits, commits);
}

TEST_P(HandleTest, Refusals) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));

  const auto too_long = connection.initialize_busy_timeout(86'400'001);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "owned busy timeout exceeds one day");
  ASSERT_TRUE(connection.initialize_busy_timeout(250).has_value());
  ASSERT_TRUE(connection.initialize_busy_timeout(250).has_value()) << "the same again";
  const auto other = connection.initialize_busy_timeout(500);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "connection already has a different owned busy timeout");
  EXPECT_EQ(ok(connection.call([](SqliteSessionState& state) {
              return Result<std::optional<std::uint32_t>>(state.busy_timeout().owned);
            })),
            std::optional<std::uint32_t>(250));

  EXPECT_EQ(ok(connection.clear_quarantines()), 0u);
  (void)ok(connection.execute("BEGIN", none()));
  const auto inside = connection.clear_quarantines();
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message(), "local synchronization requires SQLite autocommit mode");
  (void)ok(connection.execute("ROLLBACK", none()));

  ASSERT_TRUE(connection.close().has_value());
  ASSERT_TRUE(connection.close().has_value());
  for (const auto& refused :
       {connection.execute("SELECT 1", none()).error(), connection.in_transaction().error(),
        connection.checkpoint_status().error(), connection.clear_quarantines().error()}) {
    EXPECT_EQ(refused.kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(refused.message(), "local owner is closed");
  }
  ASSERT_TRUE(session_->close().has_value());
  EXPECT_EQ(connection.execute("SELECT 1", none()).error().message(),
            "tessoradb session is closed");
}

// What the owner publishes as a caller's job ends answers the next question
// on the caller's own thread, without a hand-off, and never otherwise than
// the owner would; a change made outside a caller's job sends the question
// back to the owner.
TEST_P(HandleTest, PublishedAnswersSpareAHandOffAndAgreeWithTheOwner) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x UNIQUE ON CONFLICT ROLLBACK)", none()));
  // Visits to the owner of `question` alone: hand-offs to its thread, or
  // loans of its state when it is idle.
  const auto visits_of = [](auto question) {
    const auto visits = [] { return owner_handoffs() + owner_loans(); };
    const std::uint64_t before = visits();
    question();
    return visits() - before;
  };

  EXPECT_EQ(visits_of([&] { EXPECT_FALSE(ok(connection.in_transaction())); }), 0u);
  (void)ok(connection.execute("BEGIN", none()));
  (void)ok(connection.execute("INSERT INTO t VALUES (1)", none()));
  EXPECT_EQ(visits_of([&] { EXPECT_TRUE(ok(connection.in_transaction())); }), 0u);
  // SQLite leaves the transaction by itself; the failed job publishes that.
  EXPECT_FALSE(connection.execute("INSERT INTO t VALUES (1)", none()).has_value());
  EXPECT_EQ(visits_of([&] { EXPECT_FALSE(ok(connection.in_transaction())); }), 0u);

  const auto ask_all = [&] {
    EXPECT_TRUE(ok(connection.statement_readonly("SELECT x FROM t")));
    EXPECT_FALSE(ok(connection.statement_readonly("INSERT INTO t VALUES (2)")));
  };
  EXPECT_GE(visits_of(ask_all), 2u);
  EXPECT_EQ(visits_of(ask_all), 0u) << "the owner's verdicts are remembered";
  // A PRAGMA's verdict, and a statement SQLite cannot prepare, go to the
  // owner every time.
  for (int round = 0; round < 2; ++round) {
    EXPECT_GE(visits_of([&] {
                EXPECT_TRUE(ok(connection.statement_readonly("PRAGMA user_version")));
                EXPECT_FALSE(connection.statement_readonly("SELECT y FROM missing").has_value());
              }),
              2u);
  }

  // Closing SQLite outside a caller's job: both questions go to the owner,
  // which refuses them.
  ASSERT_TRUE(connection.owner()
                  ->call_unchecked([](SqliteSessionState& state) {
                    return state.close_connection_only();
                  })
                  .has_value());
  for (const auto& refused :
       {connection.in_transaction().error(), connection.statement_readonly("SELECT x FROM t").error()}) {
    EXPECT_EQ(refused.message(), "SQLite attachment requires close and reopen");
  }

  // A closed owner refuses as before.
  ASSERT_TRUE(connection.close().has_value());
  EXPECT_EQ(connection.statement_readonly("SELECT x FROM t").error().message(),
            "local owner is closed");
}

INSTANTIATE_TEST_SUITE_P(Profiles, HandleTest, kBothProfiles, profile_name);

// The first call on an empty WAL branch bootstraps it: the call itself
// committed nothing, and the observation tells automatic sync once.
TEST_F(SqliteSessionTest, TheBootstrapIsObservedOnce) {
  open_session(SqliteEngineProfile::WalExclusiveV1);
  SqliteSessionRuntime connection = connect_ok();
  SqliteSessionRuntime other = connect_ok();
  EXPECT_FALSE(ok(connection.execute_observed("SELECT 1", none())).second);
  EXPECT_EQ(outbox_length(), 1u);

  int notified = 0;
  const auto failing = [&]() -> Result<void> {
    ++notified;
    return fail(ErrorKind::StorageUnavailable, "scheduler unavailable");
  };
  const auto succeeding = [&]() -> Result<void> {
    ++notified;
    return {};
  };
  EXPECT_EQ(connection.observe_initialization_commit(failing).error().message(),
            "scheduler unavailable");
  EXPECT_TRUE(other.observe_initialization_commit(succeeding).has_value())
      << "the flag stayed set; any handle of the session observes it";
  EXPECT_TRUE(connection.observe_initialization_commit(succeeding).has_value());
  EXPECT_EQ(notified, 2);

  // A second connection's attach finds pages and makes no commit of its
  // own; its first write commits.
  EXPECT_TRUE(ok(other.execute_observed("CREATE TABLE t(x)", none())).second);
  EXPECT_TRUE(other.observe_initialization_commit(succeeding).has_value());
  EXPECT_EQ(notified, 2);

  {
    auto observation = session_->initialization_commit()->mutex.lock();
    session_->initialization_commit()->committed = true;
  }
  EXPECT_THROW((void)connection.observe_initialization_commit(
                   []() -> Result<void> { throw std::runtime_error("notification threw"); }),
               std::runtime_error);
  EXPECT_EQ(connection.observe_initialization_commit(succeeding).error().message(),
            "initialization observation lock was poisoned");
  // Nothing left to report does not let a call past the poisoned lock.
  session_->initialization_commit()->committed = false;
  EXPECT_EQ(connection.observe_initialization_commit(succeeding).error().message(),
            "initialization observation lock was poisoned");
  EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
