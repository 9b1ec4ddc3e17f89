// Attaching connections of a WAL session to real SQLite through the capture
// VFS: the initializer's rules, a failed attach at start and deferred, and
// the states a failed attach leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class AttachTest : public ProfileSessionTest {};

// A connection on an empty WAL branch waits for its first call to attach
// (and bootstrap); otherwise it attaches while starting. Either way its
// commits survive the session.
TEST_P(AttachTest, ConnectAttachesAndCommitsSurviveAReopen) {
  const bool wal = GetParam() == SqliteEngineProfile::WalExclusiveV1;
  {
    SqliteSessionRuntime connection = connect_ok();
    EXPECT_EQ(connection_owners(), 1u);
    auto attachment = [&] {
      return ok(connection.call(
          [](SqliteSessionState& state) -> Result<AttachmentTag> { return state.attachment(); }));
    };
    EXPECT_EQ(attachment(), wal ? AttachmentTag::Pending : AttachmentTag::Attached);
    EXPECT_EQ(ok(connection.in_transaction()), false);
    EXPECT_EQ(attachment(), wal ? AttachmentTag::Pending : AttachmentTag::Attached)
        << "in_transaction never attaches";
    EXPECT_EQ(ok(connection.last_insert()), std::nullopt);
    EXPECT_EQ(attachment(), AttachmentTag::Attached) << "last_insert attaches";
    (void)ok(connection.execute("CREATE TABLE t(x INTEGER)", none()));
    (void)ok(connection.execute("INSERT INTO t VALUES (7)", none()));
    EXPECT_EQ(ok(connection.last_insert()), std::optional<std::int64_t>(1));
    ASSERT_TRUE(connection.close().has_value());
    EXPECT_TRUE(connection.close().has_value()) << "a second close succeeds at once";
    const auto after = connection.execute("SELECT 1", none());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "local owner is closed");
  }
  EXPECT_EQ(connection_owners(), 0u);
  reopen_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT x FROM t", none()))), 7);
}

// An initializer that leaves a transaction open: the attach fails with the
// same text whether it runs at start or deferred, and what it began is
// rolled back (a later connection can write).
TEST_P(AttachTest, InitializerLeavingATransactionOpenFailsTheAttach) {
  const std::string text = "connection initializer must leave SQLite in autocommit mode";
  const auto refused =
      connect_with_owned_busy_timeout(*session_, initialized_by({"BEGIN IMMEDIATE"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(refused.error().message(), text);
  EXPECT_EQ(connection_owners(), 0u);
  EXPECT_EQ(ok(session_->connection_count()), 0u);

  SharedConnectionOptions deferred = options();
  deferred.defer_attach = true;
  deferred.initializer = initializer({"BEGIN", "SELECT 1"});
  auto started = SqliteSessionRuntime::spawn_shared_captured(deferred);
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  EXPECT_EQ(ok(started->in_transaction()), false) << "a pending connection does not attach";
  const auto first = started->execute("SELECT 1", none());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), text);
  for (const auto& later : {started->execute("SELECT 1", none()).error(),
                            started->in_transaction().error(), started->last_insert().error()}) {
    EXPECT_EQ(later.kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(later.message(), "SQLite attachment requires close and reopen");
  }
  ASSERT_TRUE(started->close().has_value());

  SqliteSessionRuntime writer = connect_ok();
  (void)ok(writer.execute("CREATE TABLE t(x)", none()));
  EXPECT_EQ(single_integer(ok(writer.execute("SELECT count(*) FROM t", none()))), 0);
}

TEST_P(AttachTest, InitializerMayNotWriteTheMainDatabase) {
  {
    SqliteSessionRuntime setup = connect_ok();
    (void)ok(setup.execute("CREATE TABLE t(x)", none()));
  }
  const std::uint64_t commits = outbox_length();
  const auto refused =
      connect_with_owned_busy_timeout(*session_, initialized_by({"INSERT INTO t VALUES (1)"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connection initializer cannot mutate the main database");
  EXPECT_EQ(outbox_length(), commits);

  // Reads and connection settings are what an initializer is for; the
  // same INSERT is an ordinary statement once attached.
  SqliteSessionRuntime connection =
      connect_ok(initialized_by({"SELECT count(*) FROM t", "PRAGMA foreign_keys=ON"}));
  (void)ok(connection.execute("INSERT INTO t VALUES (1)", none()));
  EXPECT_EQ(outbox_length(), commits + 1);
  EXPECT_EQ(single_integer(ok(connection.execute("PRAGMA foreign_keys", none()))), 1);
}

TEST_P(AttachTest, AStartThatCannotAttachLeavesNoThread) {
  SharedConnectionOptions unopenable = options();
  unopenable.config.path = (scratch_.path() / "missing" / "app.db").string();
  const auto refused = SqliteSessionRuntime::spawn_shared_captured(unopenable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(connection_owners(), 0u);

  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  const auto no_thread = SqliteSessionRuntime::spawn_shared_captured(options());
  ASSERT_FALSE(no_thread.has_value());
  EXPECT_EQ(no_thread.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_TRUE(no_thread.error().message().starts_with("local owner could not start: "));
  EXPECT_EQ(connection_owners(), 0u);

  // The options were only copied: the same record starts a connection.
  SqliteSessionRuntime started = ok(SqliteSessionRuntime::spawn_shared_captured(options()));
  EXPECT_EQ(ok(started.in_transaction()), false);
}

// The owned busy timeout is applied on attach; the quiescence check refuses
// in its documented order.
TEST_P(AttachTest, QuiescenceFollowsTheAttachment) {
  SharedConnectionOptions deferred = options();
  deferred.defer_attach = true;
  SqliteSessionRuntime connection = ok(SqliteSessionRuntime::spawn_shared_captured(deferred));
  auto quiescent = [&] {
    return connection.call([](SqliteSessionState& state) { return state.require_quiescent(); });
  };
  EXPECT_TRUE(quiescent().has_value()) << "a pending connection is quiescent";
  (void)ok(connection.execute("BEGIN", none()));
  const auto inside = quiescent();
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message(), "local synchronization requires SQLite autocommit mode");
  (void)ok(connection.execute("ROLLBACK", none()));
  EXPECT_TRUE(quiescent().has_value());

  // A bracket left open without SQLite's transaction.
  const auto bracket = connection.call([](SqliteSessionState& state) -> Result<std::string> {
    if (auto begun = state.storage().capture_vfs()->transaction_capture().begin(); !begun) {
      return std::unexpected(begun.error());
    }
    auto checked = state.require_quiescent();
    (void)state.storage().capture_vfs()->transaction_capture().end(false);
    return checked ? std::string() : checked.error().message();
  });
  EXPECT_EQ(ok(bracket), "local synchronization requires a terminal transaction bracket");
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
