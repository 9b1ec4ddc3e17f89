// Closing WAL connections of a session over real SQLite: for good (inside a
// transaction, with a bracket left open, without the close job at all) and
// SQLite only, with the reopen through the same VFS.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class CloseTest : public ProfileSessionTest {
 protected:
  static Result<std::string> vfs_name(const SqliteSessionRuntime& connection) {
    return connection.call([](SqliteSessionState& state) -> Result<std::string> {
      auto name = state.storage().vfs_name();
      if (!name) return std::unexpected(name.error());
      return name->value_or("");
    });
  }
};

TEST_P(CloseTest, ClosingInsideATransactionRollsItBack) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  (void)ok(connection.execute("INSERT INTO t VALUES (1)", none()));
  const std::uint64_t commits = outbox_length();
  (void)ok(connection.execute("BEGIN", none()));
  (void)ok(connection.execute("INSERT INTO t VALUES (2)", none()));
  EXPECT_TRUE(ok(connection.in_transaction()));
  ASSERT_TRUE(connection.close().has_value());
  EXPECT_EQ(outbox_length(), commits);

  reopen_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT sum(x) FROM t", none()))), 1);
}

// An open bracket without SQLite's transaction: the WAL close refuses
// before the closing checkpoint and SQLite stays open; the rollback close
// ends the bracket uncommitted and closes. Either way the connection then
// closes for good and its VFS is unregistered.
TEST_P(CloseTest, ABracketLeftOpenWithoutATransaction) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  const std::uint64_t commits = outbox_length();
  const std::string name = ok(vfs_name(connection));
  const bool wal = GetParam() == SqliteEngineProfile::WalExclusiveV1;
  const auto closed = connection.call([wal](SqliteSessionState& state) -> Result<std::string> {
    TransactionCapture& capture = state.storage().capture_vfs()->transaction_capture();
    if (auto begun = capture.begin(); !begun) return std::unexpected(begun.error());
    if (wal) {
      auto refused = close_wal_sqlite(*state.connection(), *state.storage().wal_vfs());
      EXPECT_TRUE(state.connection()->is_open()) << "SQLite stays open";
      if (auto ended = capture.end(false); !ended) return std::unexpected(ended.error());
      if (refused) return fail(ErrorKind::InternalFailure, "close went through");
      EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
      return refused.error().message();
    }
    if (auto only = state.close_connection_only(); !only) return std::unexpected(only.error());
    EXPECT_FALSE(capture.active());
    EXPECT_EQ(state.connection(), nullptr);
    if (auto reopened = state.reopen_detached(); !reopened) {
      return std::unexpected(reopened.error());
    }
    return std::string("closed");
  });
  EXPECT_EQ(ok(closed),
            wal ? "WAL capture bracket remained active before close checkpoint" : "closed");
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 0);
  ASSERT_TRUE(connection.close().has_value());
  EXPECT_EQ(sqlite3_vfs_find(name.c_str()), nullptr);
  EXPECT_EQ(outbox_length(), commits);
}

TEST_P(CloseTest, ConnectionOnlyCloseKeepsTheVfsAndTheReopenRestoresSettings) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("PRAGMA foreign_keys=ON", none()));
  const std::string name = ok(vfs_name(connection));

  const auto detached = connection.call([](SqliteSessionState& state) -> Result<AttachmentTag> {
    if (auto closed = state.close_connection_only(); !closed)
      return std::unexpected(closed.error());
    if (state.connection()) return fail(ErrorKind::InternalFailure, "SQLite still open");
    return state.attachment();
  });
  EXPECT_EQ(ok(detached), AttachmentTag::Detached);
  EXPECT_NE(sqlite3_vfs_find(name.c_str()), nullptr) << "the VFS stays registered";
  for (const auto& refusal :
       {connection.execute("SELECT 1", none()).error(),
        connection.call([](SqliteSessionState& state) { return state.require_quiescent(); })
            .error()}) {
    EXPECT_EQ(refusal.message(), "SQLite attachment requires close and reopen");
  }

  // The reopen job, as a rebase runs it.
  ASSERT_TRUE(connection
                  .call([](SqliteSessionState& state) { return state.reopen_detached(); })
                  .has_value());
  EXPECT_EQ(ok(vfs_name(connection)), name);
  EXPECT_EQ(single_integer(ok(connection.execute("PRAGMA foreign_keys", none()))), 1);
}

// An owner that contained an exception drops its state without the close
// job: the state's own end closes SQLite before the VFS, so the VFS is gone
// and what was committed stays.
TEST_P(CloseTest, DroppingAnAttachedStateWithoutItsCloseJobClosesInOrder) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  (void)ok(connection.execute("INSERT INTO t VALUES (5)", none()));
  const std::string name = ok(vfs_name(connection));
  const auto thrown = connection.call(
      [](SqliteSessionState&) -> Result<void> { throw std::runtime_error("host code failed"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "local owner operation panicked");
  const auto closed = connection.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "local owner terminated after an internal panic");
  EXPECT_EQ(sqlite3_vfs_find(name.c_str()), nullptr);
  EXPECT_EQ(connection_owners(), 0u);

  SqliteSessionRuntime next = connect_ok();
  EXPECT_EQ(single_integer(ok(next.execute("SELECT x FROM t", none()))), 5);
  (void)ok(next.execute("INSERT INTO t VALUES (6)", none()));
  reopen_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT sum(x) FROM t", none()))), 11);
}

INSTANTIATE_TEST_SUITE_P(Profiles, CloseTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
