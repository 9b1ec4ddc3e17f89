// Checkpoints of WAL connections over real SQLite: soft checkpoints queued
// to the owner's maintenance lane, forced ones before a statement that may
// write, the host's manual checkpoint and its refusals, and what a failed
// forced checkpoint leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

constexpr std::uint64_t kSoft = 262'144;
constexpr std::uint64_t kForced = 524'288;

// A row of one page's worth of bytes: every insert adds a WAL frame or two.
SqliteBindings page_row() {
  return SqliteBindings::positional({SqliteValue::blob(std::vector<std::uint8_t>(60'000, 0x5a))});
}
constexpr const char* kInsert = "INSERT INTO t(v) VALUES (?)";

// Fails every checkpoint with a SQLite error of `code`.
class FailingRunner final : public CheckpointRunner {
 public:
  explicit FailingRunner(std::int32_t code) : code_(code) {}
  Result<CheckpointRun> run(SqliteConnection&, RegisteredWalVfs&, CheckpointOrigin) override {
    return std::unexpected(TessoraDbRuntimeError(ErrorKind::Sqlite, "checkpoint refused",
                                                 ErrorDetail{ErrorDetail::Sqlite{code_, code_}}));
  }

 private:
  std::int32_t code_;
};

class CheckpointsTest : public SqliteSessionTest {
 protected:
  CheckpointsTest() { open_session(SqliteEngineProfile::WalExclusiveV1); }

  SqliteSessionRuntime connect_small() {
    ConnectRequest request;
    request.checkpoint = CheckpointOptions{kSoft, kForced};
    SqliteSessionRuntime connection = connect_ok(request);
    (void)ok(connection.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", none()));
    return connection;
  }

  static CheckpointStatus status(const SqliteSessionRuntime& connection) {
    auto current = ok(connection.checkpoint_status());
    if (!current) throw std::runtime_error("no checkpoint runtime");
    return *current;
  }

  // Everything queued on the maintenance lane before now has run.
  static void drain_maintenance(const SqliteSessionRuntime& connection) {
    ASSERT_TRUE(ok(connection.owner()->client().submit_fence()).wait().has_value());
  }
};

TEST_F(CheckpointsTest, SoftCheckpointsKeepTheLogBelowTheSoftLimit) {
  SqliteSessionRuntime connection = connect_small();
  for (int row = 0; row < 12; ++row) {
    (void)ok(connection.execute(kInsert, page_row()));
    drain_maintenance(connection);
  }
  const CheckpointStatus after = status(connection);
  EXPECT_GE(after.soft_scheduled, 1u);
  EXPECT_GE(after.completed, 1u);
  EXPECT_EQ(after.failures, 0u);
  EXPECT_GT(after.reclaimed_bytes, 0u);
  EXPECT_GT(after.verified_pages, 0u);
  EXPECT_LT(after.wal_bytes, kSoft);
  EXPECT_EQ(after.forced_attempts, 0u);

  reopen_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT count(*) FROM t", none()))), 12);
}

// No connection has a busy timeout. After one connection's transaction
// grew the log past the soft limit, its owner checkpoints in the background
// while the host writes on two others, strictly after that transaction
// returned: their writes wait for the library's checkpoint instead of
// failing busy, and the checkpoints still empty the log.
TEST_F(CheckpointsTest, WritesOnOtherConnectionsNeverFailBusyOnTheLibrarysCheckpoint) {
  ASSERT_TRUE(session_->close().has_value());
  session_.reset();
  open_session(SqliteEngineProfile::WalExclusiveV1, 1024);
  SqliteSessionRuntime large = connect_small();
  ConnectRequest request;
  request.checkpoint = CheckpointOptions{kSoft, kForced};
  const SqliteSessionRuntime others[] = {connect_ok(request), connect_ok(request)};
  const std::vector<StatementCall> rows(5, StatementCall(kInsert, page_row()));
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    (void)ok(large.transact(rows, TransactionMode::Deferred));
    for (const SqliteSessionRuntime& other : others) {
      const auto inserted = other.execute(
          "INSERT INTO t(v) VALUES (?)", SqliteBindings::positional({SqliteValue::integer(round)}));
      ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
    }
  }
  std::uint64_t completed = 0;
  drain_maintenance(large);
  completed += status(large).completed;
  for (const SqliteSessionRuntime& other : others) {
    drain_maintenance(other);
    completed += status(other).completed;
  }
  EXPECT_GT(status(large).soft_scheduled, 0u);
  EXPECT_GT(completed, 0u);
  EXPECT_LT(status(large).wal_bytes, kSoft) << "the log shrank";
  EXPECT_EQ(single_integer(ok(large.execute("SELECT count(*) FROM t", none()))), 50 * 7);
}

// Inside one job nothing else runs on the owner, so the log stays above the
// forced threshold between the statements.
TEST_F(CheckpointsTest, AboveTheForcedThresholdReadsRunAndBeginCheckpointsFirst) {
  SqliteSessionRuntime connection = connect_small();
  struct Seen {
    CheckpointStatus loaded, after_select, after_begin;
  };
  const auto seen = ok(connection.call([](SqliteSessionState& state) -> Result<Seen> {
    const std::vector<StatementCall> rows(10, StatementCall(kInsert, page_row()));
    if (auto wrote = state.transact(rows, TransactionMode::Deferred); !wrote) {
      return std::unexpected(wrote.error());
    }
    Seen observed;
    observed.loaded = **state.checkpoints().status();
    if (auto read = state.execute("SELECT count(*) FROM t", SqliteBindings()); !read) {
      return std::unexpected(read.error());
    }
    observed.after_select = **state.checkpoints().status();
    if (auto begun = state.execute("BEGIN", SqliteBindings()); !begun) {
      return std::unexpected(begun.error());
    }
    observed.after_begin = **state.checkpoints().status();
    if (auto committed = state.execute("COMMIT", SqliteBindings()); !committed) {
      return std::unexpected(committed.error());
    }
    return observed;
  }));
  EXPECT_GE(seen.loaded.wal_bytes, kForced);
  EXPECT_EQ(seen.after_select.forced_attempts, 0u);
  EXPECT_EQ(seen.after_select.wal_bytes, seen.loaded.wal_bytes);
  EXPECT_EQ(seen.after_begin.forced_attempts, 1u);
  EXPECT_EQ(seen.after_begin.completed, seen.loaded.completed + 1);
  EXPECT_LT(seen.after_begin.wal_bytes, kSoft);

  // The soft checkpoint queued by the big transaction found a newer
  // generation.
  drain_maintenance(connection);
  EXPECT_EQ(status(connection).stale_commands, 1u);
}

// SQLITE_BUSY lets the statement run; another failure fails it and is kept
// with the connection, not in the recipes that follow.
TEST_F(CheckpointsTest, AFailedForcedCheckpoint) {
  SqliteSessionRuntime connection = connect_small();
  const std::uint64_t before = outbox_length();
  struct Seen {
    CheckpointStatus after_busy;
    std::string io_error;
    std::optional<std::string> deferred;
  };
  const auto seen = ok(connection.call([](SqliteSessionState& state) -> Result<Seen> {
    const std::vector<StatementCall> rows(10, StatementCall(kInsert, page_row()));
    if (auto wrote = state.transact(rows, TransactionMode::Deferred); !wrote) {
      return std::unexpected(wrote.error());
    }
    Seen observed;
    state.checkpoints().set_runner(std::make_unique<FailingRunner>(5));
    if (auto busy = state.execute(kInsert, page_row()); !busy) return std::unexpected(busy.error());
    observed.after_busy = **state.checkpoints().status();
    state.checkpoints().set_runner(std::make_unique<FailingRunner>(10));
    auto refused = state.execute(kInsert, page_row());
    observed.io_error = refused ? std::string("ran") : refused.error().message();
    observed.deferred = state.checkpoints().deferred_failure();
    state.checkpoints().set_runner(std::make_unique<SqliteCheckpointRunner>());
    if (auto after = state.execute(kInsert, page_row()); !after) {
      return std::unexpected(after.error());
    }
    return observed;
  }));
  EXPECT_EQ(seen.after_busy.failures, 1u);
  EXPECT_TRUE(seen.after_busy.due);
  EXPECT_EQ(seen.io_error, "checkpoint refused");
  EXPECT_EQ(seen.deferred,
            std::optional<std::string>("checkpoint failed after preparing \"" +
                                       std::string(kInsert) + "\": checkpoint refused"));
  const std::vector<LocalCommit> commits =
      ok(branch_catalogue::pending_commits(BranchAccess::shared(session_->branch_client())));
  ASSERT_EQ(commits.size(), before + 3) << "the big transaction, the busy one and the last";
  EXPECT_EQ(commits.back().recipe().context(), std::nullopt);
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 12);
}

// A soft checkpoint falls due when the log grows past the soft limit and
// stops being due once a statement sees it below that limit again, even one
// that wrote nothing. The connection's own checkpoints fail busy here, so
// only another connection's checkpoint empties the log.
TEST_F(CheckpointsTest, ASoftCheckpointIsDueOnlyWhileTheLogIsAboveTheSoftLimit) {
  SqliteSessionRuntime connection = connect_small();
  ConnectRequest request;
  request.checkpoint = CheckpointOptions{kSoft, kForced};
  SqliteSessionRuntime other = connect_ok(request);
  (void)ok(connection.call([](SqliteSessionState& state) -> Result<bool> {
    state.checkpoints().set_runner(std::make_unique<FailingRunner>(5));
    const std::vector<StatementCall> rows(3, StatementCall(kInsert, page_row()));
    if (auto wrote = state.transact(rows, TransactionMode::Deferred); !wrote) {
      return std::unexpected(wrote.error());
    }
    return true;
  }));
  drain_maintenance(connection);
  const CheckpointStatus grown = status(connection);
  EXPECT_GE(grown.wal_bytes, kSoft);
  EXPECT_LT(grown.wal_bytes, kForced);
  EXPECT_GE(grown.failures, 1u);
  EXPECT_TRUE(grown.due);

  (void)ok(connection.execute("SELECT count(*) FROM t", none()));
  drain_maintenance(connection);
  EXPECT_TRUE(status(connection).due) << "a read of a large log";

  (void)ok(other.checkpoint());
  (void)ok(connection.execute("SELECT count(*) FROM t", none()));
  const CheckpointStatus emptied = status(connection);
  EXPECT_EQ(emptied.wal_bytes, 0u);
  EXPECT_FALSE(emptied.due);
}

TEST_F(CheckpointsTest, ManualCheckpoints) {
  SqliteSessionRuntime counted = connect_small();
  (void)ok(counted.execute(kInsert, page_row()));
  const CheckpointCounts frames = ok(counted.checkpoint());
  EXPECT_EQ(frames.checkpointed_frames, frames.log_frames);
  EXPECT_EQ(status(counted).manual, 1u);
  EXPECT_EQ(status(counted).completed, 1u);
  EXPECT_GT(status(counted).reclaimed_bytes, 0u);
  EXPECT_EQ(status(counted).wal_bytes, 0u);

  (void)ok(counted.execute("BEGIN", none()));
  const auto inside = counted.checkpoint();
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message(), "checkpoint requires no open transaction");
  (void)ok(counted.execute("ROLLBACK", none()));

  // Without checkpoint options: one checkpoint, no accounting.
  SqliteSessionRuntime plain = connect_ok();
  ASSERT_TRUE(
      ok(connect_with_options(*session_, 0, std::nullopt, nullptr)).checkpoint().has_value());
  (void)plain;
  SqliteSessionRuntime unaccounted = ok(connect_with_options(*session_, 0, std::nullopt, nullptr));
  EXPECT_TRUE(unaccounted.checkpoint().has_value());
  EXPECT_EQ(ok(unaccounted.checkpoint_status()), std::nullopt);
}

class RollbackCheckpointsTest : public SqliteSessionTest {
 protected:
  RollbackCheckpointsTest() { open_session(SqliteEngineProfile::RollbackV1); }
};

TEST_F(RollbackCheckpointsTest, ARollbackConnectionHasNoCheckpoints) {
  SqliteSessionRuntime connection = connect_ok();
  const auto refused = connection.checkpoint();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(refused.error().message(), "checkpoint is available only in WAL mode");
  EXPECT_EQ(ok(connection.checkpoint_status()), std::nullopt);
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
