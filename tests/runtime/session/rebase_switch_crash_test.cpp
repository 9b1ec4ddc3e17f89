// A process killed once a rebase has begun durably and before it switched
// its connections over: the next session finishes the replay, and each
// queued transaction is applied exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"
#include "support/child_process.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class RebaseSwitchCrashTest : public SqliteSessionTest,
                              public ::testing::WithParamInterface<SqliteEngineProfile> {};

TEST_P(RebaseSwitchCrashTest, AKillBeforeTheSwitchReplaysEachTransactionOnce) {
  const Digest remote = test_local_branch::revision('w');
  // The child: a table and a row, a conflict staged onto a remote holding
  // the same pages, and the rebase applied up to its switch, where the
  // process ends without closing anything.
  const int status = test::exit_status_of_child([&]() -> int {
    try {
      open_session(GetParam());
      SqliteSessionRuntime connection = connect_ok();
      // A reader in the WAL profile, still attached to the old WAL state.
      SqliteSessionRuntime reader = connect_ok();
      (void)ok(connection.execute("CREATE TABLE t(x)", none()));
      (void)ok(connection.execute("INSERT INTO t VALUES (1)", none()));
      (void)ok(reader.execute("SELECT count(*) FROM t", none()));
      PreparedRebase prepared = stage_conflict_onto_current_pages(session_, remote).prepared;
      SessionRebaseApplyPort port(session_);
      port.set_before_switch_for_testing([] { ::_exit(0); });
      (void)port.apply_rebase(prepared);
      return 3;
    } catch (...) {
      return 2;
    }
  });
  ASSERT_EQ(status, 0);

  open_session(GetParam());
  EXPECT_TRUE(replaying(*session_)) << "the begin was durable";
  // The next preparation of a sync finishes the replay first.
  SessionSyncPort<SqliteSessionState> sync(session_);
  const std::optional<PreparedSync> frozen = ok(sync.prepare_sync(std::nullopt));
  EXPECT_TRUE(frozen.has_value()) << "the replayed row awaits publication";
  EXPECT_FALSE(replaying(*session_));
  // The creation is set aside (the remote has the table); the row is
  // inserted a second time, once.
  EXPECT_EQ(quarantines(*session_).size(), 1u);
  SqliteSessionRuntime reader = connect_ok();
  EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), 2);
}

INSTANTIATE_TEST_SUITE_P(Profiles, RebaseSwitchCrashTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
