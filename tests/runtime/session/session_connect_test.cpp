// Connecting to a session: the refusals and their order, what connect
// hands the connection, and the session's close of the connections it made.
#include "runtime/session/session_connect.hpp"

#include <gtest/gtest.h>

#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class ConnectTest : public SqliteSessionTest {};

struct Seen {
  std::optional<std::uint32_t> busy_timeout;
  bool busy_timeout_applied = false;
  std::optional<CheckpointOptions> checkpoint;
};

// Copies the settings out of the connection's state within one call, so the tests compare a
// snapshot and hold no reference into the state.
Seen seen(const SqliteSessionRuntime& connection) {
  return ok(connection.call([](SqliteSessionState& state) -> Result<Seen> {
    return Seen{state.busy_timeout().owned, state.busy_timeout().applied,
                state.checkpoints().options()};
  }));
}

TEST_F(ConnectTest, WalSessionConnectionsGetDefaultsAndTheirOwnTimeout) {
  open_session();
  // Held in an optional so that reset can drop the handle halfway through the test while the
  // second connection stays open.
  std::optional<SqliteSessionRuntime> first = ok(connect(*session_));
  const Seen plain = seen(*first);
  EXPECT_EQ(plain.checkpoint, CheckpointOptions{})
      << "67,108,864 soft and 134,217,728 forced bytes by default";
  EXPECT_EQ(plain.checkpoint->soft_limit, 67'108'864u);
  EXPECT_EQ(plain.checkpoint->forced_threshold, 134'217'728u);
  EXPECT_FALSE(plain.busy_timeout.has_value());

  ConnectRequest day;
  // One day in milliseconds, 24 * 60 * 60 * 1000, is the longest timeout accepted;
  // RefusalsComeInOrder tries one millisecond more.
  day.owned_busy_timeout = 86'400'000;
  SqliteSessionRuntime second = connect_ok(day);
  (void)ok(second.execute("SELECT 1", none()));
  const Seen timed = seen(second);
  EXPECT_EQ(timed.busy_timeout, std::optional<std::uint32_t>(86'400'000));
  EXPECT_TRUE(timed.busy_timeout_applied) << "applied while attaching";
  EXPECT_EQ(ok(session_->connection_count()), 2u);
  first.reset();
  EXPECT_EQ(ok(session_->connection_count()), 1u) << "the last handle's drop closed it";
}

TEST_F(ConnectTest, RefusalsComeInOrder) {
  // The rollback profile is needed for the first row, as checkpoint options are refused there and
  // not on a WAL session.
  open_session(SqliteEngineProfile::RollbackV1);
  ConnectRequest checkpointed;
  checkpointed.checkpoint = CheckpointOptions{};
  ConnectRequest too_long;
  too_long.owned_busy_timeout = 86'400'001;
  // Breaks two rules at once, so the message that comes back tells which of the two checks runs
  // first.
  ConnectRequest both = checkpointed;
  both.owned_busy_timeout = 86'400'001;

  struct Row {
    const char* name;
    ConnectRequest request;
    bool close_first;
    ErrorKind kind;
    const char* message;
  };
  // The order of the rows matters: they share one session and closing it is not undone, so the
  // rows that need it open come first. The last two both close it, which also requires a second
  // close to succeed.
  const Row rows[] = {
      {"checkpoint options on a rollback session", checkpointed, false,
       ErrorKind::ContractViolation, "checkpointing is available only for the WAL engine profile"},
      {"busy timeout before anything else", both, false, ErrorKind::ContractViolation,
       "owned busy timeout exceeds one day"},
      {"busy timeout before the gate of a closed session", too_long, true,
       ErrorKind::ContractViolation, "owned busy timeout exceeds one day"},
      {"a closed session", ConnectRequest{}, true, ErrorKind::StorageUnavailable,
       "tessoradb session is closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.close_first) {
      ASSERT_TRUE(session_->close().has_value());
    }
    const auto refused = connect_with_owned_busy_timeout(*session_, row.request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), row.kind);
    EXPECT_EQ(refused.error().message(), row.message);
    // No row connects successfully, so an owner counted here would be one that a refused connect
    // had left behind.
    EXPECT_EQ(connection_owners(), 0u);
  }
}

// The session's close closes every connection it made; their handles then
// meet the closed gate.
TEST_F(ConnectTest, SessionCloseClosesItsConnections) {
  open_session();
  SqliteSessionRuntime first = connect_ok();
  SqliteSessionRuntime second = connect_ok();
  (void)ok(first.execute("CREATE TABLE t(x)", none()));
  (void)ok(second.execute("BEGIN", none()));
  (void)ok(second.execute("INSERT INTO t VALUES (1)", none()));
  // Both handles are still held here, so the drop from two owners to zero below comes from the
  // session's close and not from a handle going away.
  EXPECT_EQ(connection_owners(), 2u);
  ASSERT_TRUE(session_->close().has_value());
  EXPECT_EQ(connection_owners(), 0u);
  const auto after = first.execute("SELECT 1", none());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "tessoradb session is closed");
  // Closing a handle after its session is a success rather than an error, unlike executing on it,
  // which meets the closed gate above.
  EXPECT_TRUE(second.close().has_value()) << "closed by the session already";

  // The table was created outside a transaction and so outlives the close, while the row was
  // inserted after BEGIN and never committed. The count is therefore 0 instead of an error about a
  // missing table.
  open_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT count(*) FROM t", none()))), 0)
      << "the open transaction was rolled back";
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
