// A staged rebase carried out on a session: the connections closed around
// the base change and brought back, the queue replayed on an attached
// connection or a temporary one, and what each failure leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/session/session_rebase_port.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class SessionRebaseApplyTest : public ProfileSessionTest {
 protected:
  template <class Operation>
  auto on_branch(Operation operation) {
    return ok(session_->branch_client().call(std::move(operation)));
  }
  bool replaying() { return test_sqlite_session::replaying(*session_); }
  std::vector<QuarantineRecord> quarantines() {
    return test_sqlite_session::quarantines(*session_);
  }

  // Writes the table and a row, freezes the outbox and stages a conflict
  // onto a remote revision holding the branch's current pages: replaying
  // sets the table's creation aside and inserts the row a second time.
  PreparedRebase stage(const SqliteSessionRuntime& writer) {
    (void)ok(writer.execute("CREATE TABLE t(x)", none()));
    (void)ok(writer.execute("INSERT INTO t VALUES (1)", none()));
    return stage_conflict_onto_current_pages(session_, remote_).prepared;
  }

  void expect_replayed(const RebaseResult& result, bool connection_reset) {
    EXPECT_EQ(result.base_revision, remote_);
    EXPECT_EQ(result.connection_reset, connection_reset);
    EXPECT_TRUE(result.already_published.empty());
    EXPECT_TRUE(result.pending.empty());
    ASSERT_EQ(result.quarantined.size(), 1u);
    EXPECT_EQ(result.quarantined[0].error_name, "sqlite_error");
    EXPECT_FALSE(result.replayed.empty());
    EXPECT_FALSE(replaying());
  }

  const Digest remote_ = test_local_branch::revision('w');
};

TEST_P(SessionRebaseApplyTest, ReplaysOnTheAttachedConnectionWhichStaysUsable) {
  SqliteSessionRuntime connection = connect_ok();
  PreparedRebase prepared = stage(connection);
  SessionRebaseApplyPort port(session_);

  const std::optional<PreparedRebase> recovered = ok(port.recover_prepared_rebase());
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(*recovered, prepared);
  EXPECT_FALSE(recovered->has_remote_reader());

  const std::size_t owners = connection_owners();
  expect_replayed(ok(port.apply_rebase(prepared)), true);
  EXPECT_EQ(connection_owners(), owners) << "no temporary connection";
  EXPECT_EQ(attachment(connection), AttachmentTag::Attached);
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 2);
  (void)ok(connection.execute("INSERT INTO t VALUES (3)", none()));
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 3);
  EXPECT_EQ(ok(port.recover_prepared_rebase()), std::nullopt);
}

TEST_P(SessionRebaseApplyTest, WithoutAConnectionATemporaryOneReplaysAndIsGone) {
  PreparedRebase prepared = [&] {
    SqliteSessionRuntime writer = connect_ok();
    PreparedRebase staged = stage(writer);
    EXPECT_TRUE(writer.close().has_value());
    return staged;
  }();
  const std::size_t owners = connection_owners();
  SessionRebaseApplyPort port(session_);
  expect_replayed(ok(port.apply_rebase(prepared)), false);
  EXPECT_EQ(connection_owners(), owners);
  EXPECT_EQ(ok(session_->connection_count()), 0u);
  SqliteSessionRuntime reader = connect_ok();
  EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), 2);
}

// The rebase is durable once replayed: a remote-reader template that cannot
// be installed afterwards is not reported, and the result is returned.
TEST_P(SessionRebaseApplyTest, ATemplateThatCannotBeInstalledStillReturnsTheRebase) {
  SqliteSessionRuntime connection = connect_ok();
  PreparedRebase staged = stage(connection);
  auto batch_reader = std::make_shared<const PlatformImmutableBatchReader>(
      ok(PlatformImmutableBatchReader::create(1)));
  PreparedRebase prepared(
      staged.state(),
      RemoteReader(std::make_shared<MemoryBucketStorage>(), GetParam(), std::nullopt, batch_reader),
      false);
  session_->poison_remote_reader_template_for_testing();
  SessionRebaseApplyPort port(session_);
  expect_replayed(ok(port.apply_rebase(prepared)), true);
  EXPECT_TRUE(prepared.has_remote_reader()) << "the reader was not installed";
  EXPECT_FALSE(session_->has_remote_reader_template().has_value());
  EXPECT_EQ(ok(port.recover_prepared_rebase()), std::nullopt) << "nothing left to retry";
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 2);
}

TEST_P(SessionRebaseApplyTest, ABaseAlreadyCurrentReportsTheOutboxAndTouchesNothing) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  const std::vector<LocalCommit> commits =
      on_branch([](LocalBranch& branch) { return branch.pending_commits(); });
  RebaseState state =
      *rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, remote_, 7, {}, {},
                                 test_local_branch::txn("nonce-1"));
  PreparedRebase prepared(std::move(state), std::nullopt, true);
  SessionRebaseApplyPort port(session_);
  const RebaseResult result = ok(port.apply_rebase(prepared));
  EXPECT_EQ(result.base_revision, remote_) << "the branch has no base of its own";
  ASSERT_EQ(result.pending.size(), commits.size());
  for (std::size_t at = 0; at < commits.size(); ++at) {
    EXPECT_EQ(result.pending[at], commits[at].transaction_id().text());
  }
  EXPECT_FALSE(result.connection_reset);
  EXPECT_TRUE(result.replayed.empty());
  EXPECT_EQ(attachment(connection), AttachmentTag::Attached);
}

// A rebase the branch has not staged cannot begin: it is refused before
// any connection is closed, and the branch is unchanged.
TEST_P(SessionRebaseApplyTest, ARefusedBeginLeavesTheConnectionsAttached) {
  SqliteSessionRuntime connection = connect_ok();
  PreparedRebase staged = stage(connection);
  RebaseState other = *rebase::make_rebase_state(
      RebaseKind::Conflict, staged.state().sync_identifier, staged.state().previous_base,
      test_local_branch::revision('v'), 7, {}, {}, test_local_branch::txn("nonce-2"));
  PreparedRebase prepared(std::move(other), std::nullopt, false);
  SessionRebaseApplyPort port(session_);
  EXPECT_FALSE(port.apply_rebase(prepared).has_value());
  EXPECT_EQ(attachment(connection), AttachmentTag::Attached);
  EXPECT_FALSE(replaying());
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 1);
  EXPECT_TRUE(ok(port.recover_prepared_rebase()).has_value()) << "the staged rebase stays";
}

// One connection cannot come back over the new base: the first failure is
// returned and every connection is left to reopen on its next call, which
// finishes the replay.
TEST_P(SessionRebaseApplyTest, AConnectionThatCannotReopenLeavesEveryConnectionSuspended) {
  SqliteSessionRuntime healthy = connect_ok();
  ConnectRequest request;
  request.initializer = std::make_shared<SucceedingOnceInitializer>();
  SqliteSessionRuntime failing = connect_ok(std::move(request));
  PreparedRebase prepared = stage(healthy);
  SessionRebaseApplyPort port(session_);

  const auto applied = port.apply_rebase(prepared);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "initializer does not fit the new base");
  // The WAL profile replays before the switch, so only the reopening is
  // left to the next call there.
  const bool wal = GetParam() == SqliteEngineProfile::WalExclusiveV1;
  EXPECT_EQ(replaying(), !wal);
  EXPECT_EQ(attachment(healthy), AttachmentTag::Suspended);
  EXPECT_EQ(attachment(failing), AttachmentTag::Suspended);
  EXPECT_TRUE(prepared.state().phase == RebasePhase::Staged);

  EXPECT_EQ(single_integer(ok(healthy.execute("SELECT count(*) FROM t", none()))), 2);
  EXPECT_FALSE(replaying());
  EXPECT_EQ(quarantines().size(), 1u);
  EXPECT_EQ(attachment(healthy), AttachmentTag::Attached);
}

// The replay connection takes on the settings each recipe was recorded
// under, and gets its own back once the replay is done.
TEST_P(SessionRebaseApplyTest, TheReplayConnectionGetsItsOwnSettingsBack) {
  SqliteSessionRuntime replaying_on = connect_ok();
  SqliteSessionRuntime writer = connect_ok();
  (void)ok(writer.execute("PRAGMA foreign_keys = ON", none()));
  PreparedRebase prepared = stage(writer);
  auto foreign_keys = [](const SqliteSessionRuntime& connection) {
    return single_integer(ok(connection.execute("PRAGMA foreign_keys", none())));
  };
  ASSERT_EQ(foreign_keys(replaying_on), 0);

  SessionRebaseApplyPort port(session_);
  expect_replayed(ok(port.apply_rebase(prepared)), true);
  EXPECT_EQ(foreign_keys(replaying_on), 0);
  EXPECT_EQ(foreign_keys(writer), 1);
  EXPECT_EQ(single_integer(ok(replaying_on.execute("SELECT count(*) FROM t", none()))), 2);
}

// A connection inside a read transaction: refused at once without a
// patience, as always; with one, its transaction is waited for while it
// ends it, and a transaction begun meanwhile on another connection waits
// behind the rebase (were it let in, the rebase would wait for it in turn
// and fail once the patience ran out).
TEST_P(SessionRebaseApplyTest, ARebaseWaitsWithinItsPatienceForAnOpenTransactionToEnd) {
  SqliteSessionRuntime reader = connect_ok();
  SqliteSessionRuntime late = connect_ok();
  PreparedRebase prepared = stage(reader);
  (void)ok(reader.execute("BEGIN", none()));
  EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), 1);
  SessionRebaseApplyPort port(session_);

  const auto refused = port.apply_rebase(prepared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "local synchronization requires SQLite autocommit mode");
  EXPECT_FALSE(replaying()) << "nothing began";

  session_->set_transaction_patience(std::chrono::seconds(20));
  std::atomic<bool> late_began = false;
  std::atomic<bool> late_may_commit = false;
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread beginner([&] {
      (void)ok(late.execute("BEGIN IMMEDIATE", none()));
      late_began = true;
      while (!late_may_commit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)ok(late.execute("COMMIT", none()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(late_began) << "a new transaction waits behind the step";
    // Still inside its transaction it reads, then ends it.
    EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), 1);
    (void)ok(reader.execute("COMMIT", none()));
    // Lets the late writer go once the rebase has returned.
    while (!late_may_commit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    beginner.join();
  });
  const auto applied = port.apply_rebase(prepared);
  late_may_commit = true;
  ending.join();
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  expect_replayed(*applied, true);
  EXPECT_TRUE(late_began);
  EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), 2);
}

// The steps that only read or clear the branch's record of synchronisation
// (finding a staged rebase, clearing quarantines) wait for an open
// transaction as every step does, but a read of another connection passes
// them meanwhile rather than queueing behind the wait.
TEST_P(SessionRebaseApplyTest, ReadsPassTheStepsThatOnlyRecordSynchronisation) {
  SqliteSessionRuntime reader = connect_ok();
  SqliteSessionRuntime bystander = connect_ok();
  (void)stage(reader);
  // Attached, as a connection is after its first call.
  EXPECT_EQ(single_integer(ok(bystander.execute("SELECT count(*) FROM t", none()))), 1);
  session_->set_transaction_patience(std::chrono::seconds(3));
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"recovering the staged rebase",
       [&] { return SessionRebaseApplyPort(session_).recover_prepared_rebase().has_value(); }},
      {"clearing quarantines", [&] { return clear_quarantines(*session_).has_value(); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    (void)ok(reader.execute("BEGIN", none()));
    EXPECT_EQ(single_integer(ok(reader.execute("SELECT count(*) FROM t", none()))), 1);
    std::atomic<bool> done = false;
    bool succeeded = false;
    std::thread stepping([&] {
      succeeded = step();
      done = true;
    });
    // Long enough for the step to be waiting for the transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // As a host's query runs: a read that may pass a step.
    EXPECT_EQ(
        single_integer(ok(bystander.execute_observed("SELECT count(*) FROM t", none())).first), 1);
    EXPECT_FALSE(done) << "the read waited for the step";
    (void)ok(reader.execute("COMMIT", none()));
    stepping.join();
    EXPECT_TRUE(succeeded);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionRebaseApplyTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
