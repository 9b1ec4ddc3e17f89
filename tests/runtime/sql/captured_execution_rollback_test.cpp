// Captured execution in the rollback profile: real SQLite in DELETE journal
// mode through the rollback VFS on the file store. Each committed
// transaction becomes exactly one local commit, promoted when SQLite
// deletes its journal; a transaction that rolls back, even after SQLite
// spilled pages into the main file, leaves no commit and the old rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/capture/rollback_vfs_fixture.hpp"
#include "runtime/sql/captured_execution.hpp"

namespace tessoradb::runtime::test_rollback_vfs {
namespace {

using Variant = StatementOutcome::Variant;

// The fixture keeps one rollback-profile connection open for the whole test. Statements go through
// execute_captured, which moves SQLite and the capture bracket together; a test then compares the
// outbox, where each commit shows up, with the rows SQLite reads back. The helper execute hands an
// error to the test, while run insists on success.
class CapturedRollbackTest : public RollbackSessionTest {
 protected:
  CapturedRollbackTest() { connection_.emplace(ok(connect())); }
  ~CapturedRollbackTest() override {
    if (connection_) {
      EXPECT_TRUE(connection_->close().has_value());
    }
  }

  SqliteConnection& sql() { return *connection_->sql; }
  RegisteredRollbackVfs& vfs() { return *connection_->vfs; }
  Result<SqliteRows> execute(const std::string& text) {
    return execute_captured(sql(), vfs(), text, SqliteBindings());
  }
  SqliteRows run(const std::string& text) { return ok(execute(text)); }
  // A result that is not an integer becomes -1, which no row count equals, so the caller's
  // comparison fails. The query is itself captured, but as a read it adds nothing to the outbox.
  std::int64_t count() {
    return run("SELECT count(*) FROM t").rows.at(0).at(0).as_integer().value_or(-1);
  }

  // Nothing of an unfinished commit stays behind.
  void expect_clean() {
    EXPECT_FALSE(prepared().has_value());
    EXPECT_FALSE(std::filesystem::exists(database_path() + "-journal"));
    // The file at the database path stays empty even after commits whose rows can be read back, so
    // its size must be zero whether the last transaction committed or rolled back.
    EXPECT_EQ(std::filesystem::file_size(database_path()), 0u);
    EXPECT_FALSE(vfs().capture().active());
  }

  std::optional<RollbackConnection> connection_;
};

TEST_F(CapturedRollbackTest, EachCommittedStatementIsOneRollbackProfileCommit) {
  run("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
  run("INSERT INTO t(y) VALUES ('a')");
  run("INSERT INTO t(y) VALUES ('b')");
  const std::vector<LocalCommit> commits = outbox();
  // CREATE TABLE commits like the two inserts, hence three. The assertion must stop the test on a
  // smaller count, because commits[2] is read below.
  ASSERT_EQ(commits.size(), 3u);
  for (const LocalCommit& commit : commits) {
    EXPECT_EQ(commit.profile(), CaptureProfile::Rollback);
    EXPECT_TRUE(commit.recipe().is_checked());
    // In autocommit mode the recipe holds a single outcome, that of the statement itself; no BEGIN
    // or COMMIT entry surrounds it.
    EXPECT_EQ(*commit.recipe().outcomes(),
              (std::vector<StatementOutcome>{StatementOutcome::physical_commit()}));
  }
  EXPECT_EQ(commits[2].recipe().statements()[0].sql, "INSERT INTO t(y) VALUES ('b')");
  EXPECT_EQ(vfs().capture().status().captured_commits, 3u);
  // A read commits nothing.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(outbox().size(), 3u);
  expect_clean();
}

TEST_F(CapturedRollbackTest, AManagedTransactionIsOneCommitWithEveryStatement) {
  run("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
  const std::vector<StatementCall> calls = {
      StatementCall("INSERT INTO t(y) VALUES ('a')", SqliteBindings()),
      StatementCall("INSERT INTO t(y) VALUES ('b')", SqliteBindings())};
  TDB_ASSERT_OK(transact_captured(sql(), vfs(), calls, TransactionMode::Immediate));
  const std::vector<LocalCommit> commits = outbox();
  // One commit is the table's and one the whole transaction's, so commits[1] holds both inserts.
  // The texts also show the BEGIN IMMEDIATE and COMMIT that transact_captured puts around the
  // calls.
  ASSERT_EQ(commits.size(), 2u);
  std::vector<std::string> texts;
  for (const Statement& statement : commits[1].recipe().statements()) {
    texts.push_back(statement.sql);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"BEGIN IMMEDIATE", "INSERT INTO t(y) VALUES ('a')",
                                             "INSERT INTO t(y) VALUES ('b')", "COMMIT"}));
  EXPECT_EQ(count(), 2);
  expect_clean();
}

TEST_F(CapturedRollbackTest, ARollbackAfterACacheSpillLeavesNoCommitAndTheOldRows) {
  run("CREATE TABLE t(x INTEGER PRIMARY KEY, y BLOB)");
  run("INSERT INTO t(y) VALUES (zeroblob(100))");
  // The cache is cut to two pages so that the inserts below, 40 times 30000 bytes or about 1.2 MB,
  // cannot stay in memory until the transaction ends.
  run("PRAGMA cache_size=2");
  const std::size_t before = outbox().size();
  run("BEGIN");
  for (int i = 0; i < 40; ++i) run("INSERT INTO t(y) VALUES (randomblob(30000))");
  // SQLite had to write changed pages to the main file before the end.
  EXPECT_GT(vfs().capture().status().dirty_generation, 0u);
  run("ROLLBACK");
  EXPECT_EQ(outbox().size(), before);
  // Only the 100-byte row from before BEGIN is left: the spilled pages had to be undone, not
  // merely left uncommitted.
  EXPECT_EQ(count(), 1);
  expect_clean();
  run("INSERT INTO t(y) VALUES (zeroblob(10))");
  EXPECT_EQ(outbox().size(), before + 1);
  EXPECT_EQ(count(), 2);
}

TEST_F(CapturedRollbackTest, ARefusedOrVetoedCommitLeavesNothingPrepared) {
  run("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
  const std::size_t before = outbox().size();
  run("BEGIN");
  run("INSERT INTO t(y) VALUES ('lost')");
  // The mark makes the capture refuse the COMMIT. No ROLLBACK follows in the test, so the clean
  // state checked below must come from execute_captured undoing the transaction itself.
  TDB_ASSERT_OK(vfs().capture().mark_rollback_only());
  TDB_ASSERT_ERROR(execute("COMMIT"), ErrorKind::ContractViolation,
                   "rollback-only transaction cannot commit");
  EXPECT_EQ(outbox().size(), before);
  expect_clean();

  // Here SQLite refuses instead: a commit hook that answers Rollback turns the autocommit INSERT's
  // commit into a rollback, and the statement fails. The hook is removed before the last insert,
  // which it would veto as well.
  TDB_ASSERT_OK(sql().set_commit_hook([] { return SqliteCommitDecision::Rollback; }));
  EXPECT_FALSE(execute("INSERT INTO t(y) VALUES ('vetoed')").has_value());
  TDB_ASSERT_OK(sql().set_commit_hook(nullptr));
  EXPECT_EQ(outbox().size(), before);
  // Neither 'lost' nor 'vetoed' may be visible; the insert of 'kept' then shows that the
  // connection can still commit after both refusals.
  EXPECT_EQ(count(), 0);
  expect_clean();
  run("INSERT INTO t(y) VALUES ('kept')");
  EXPECT_EQ(outbox().size(), before + 1);
}

}  // namespace
}  // namespace tessoradb::runtime::test_rollback_vfs
