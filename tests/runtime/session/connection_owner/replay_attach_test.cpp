// A session over a branch that a rebase left replaying: a connection that
// attaches (or reattaches) finishes the replay first, also after a process
// died in the middle of one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/session/connection_owner/session_replay_port.hpp"
#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/replay_resumption.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"
#include "support/child_process.hpp"
#include "support/storage_test_helpers.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

class ReplayAttachTest : public ProfileSessionTest {
 protected:
  // Rebases the closed session's branch onto a remote revision holding its
  // current pages, leaving its commits queued for replay.
  void leave_branch_replaying() {
    auto store = ok(FilesystemLocalStorage::open_with_threshold(
        store_path(), FilesystemLocalStorage::kDefaultCompactionThreshold));
    auto branch =
        ok(LocalBranch::open(std::move(store), test_local_branch::options(64, GetParam())));
    const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
    ASSERT_NE(frozen, nullptr);
    const FrozenManifest image = ok(branch->current_piece_digests());
    std::map<Digest, Bytes> bytes;
    for (std::uint64_t index = 0; index < image->size(); ++index) {
      bytes.emplace((*image)[index], ok(branch->read_piece(index)));
    }
    auto state = rebase::make_rebase_state(RebaseKind::Conflict, frozen->identifier, std::nullopt,
                                           test_local_branch::revision('w'), 7, *image, {},
                                           test_local_branch::txn("nonce-1"));
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(ok(branch->inspect_conflict(frozen->identifier, std::nullopt)), std::nullopt);
    const std::vector<Digest> wanted =
        ok(branch->claim_rebase_piece_batch(state->identifier, *image));
    if (!wanted.empty()) {
      RebasePieceBatch batch;
      for (const Digest& digest : wanted) batch.emplace(digest, bytes.at(digest));
      (void)ok(branch->stage_rebase_piece_batch(state->identifier, 0, std::move(batch)));
    }
    (void)ok(branch->finish_rebase_stage(*state));
    const LocalBranch::BegunRebase begun = ok(branch->begin_rebase(*state));
    EXPECT_FALSE(begun.replay.empty());
    ASSERT_TRUE(branch->close().has_value());
  }

  // A replaying branch under a reopened session: the table's creation and
  // its rows queued for replay, the base already holding them all.
  // Without `reopen` the session stays closed. `queued_` is the outbox's
  // length before the rebase.
  void reopen_replaying(const std::vector<std::string>& rows, bool reopen = true) {
    {
      SqliteSessionRuntime writer = connect_ok();
      (void)ok(writer.execute("CREATE TABLE t(x)", none()));
      for (const std::string& row : rows) {
        (void)ok(writer.execute("INSERT INTO t VALUES (" + row + ")", none()));
      }
    }
    queued_ = outbox_length();
    ASSERT_TRUE(session_->close().has_value());
    session_.reset();
    leave_branch_replaying();
    if (reopen) open_session(GetParam());
  }
  std::vector<QuarantineRecord> quarantines() {
    return test_sqlite_session::quarantines(*session_);
  }
  bool replaying() { return test_sqlite_session::replaying(*session_); }

  std::uint64_t queued_ = 0;
};

// The connection's own replay port, except that the process dies the moment
// the runner would complete its first replayed commit.
class DyingAtFirstCompletion final : public ReplayPort {
 public:
  explicit DyingAtFirstCompletion(SqliteSessionState& state) : port_(state) {}
  Result<std::optional<RebaseState>> rebase_state() override { return port_.rebase_state(); }
  Result<std::optional<ReplayItem>> next_replay() override { return port_.next_replay(); }
  Result<bool> has_pending_transaction(const TransactionId& transaction) override {
    return port_.has_pending_transaction(transaction);
  }
  Result<ReplayExecution> execute_replay(const ReplayItem& item) override {
    return port_.execute_replay(item);
  }
  Result<TransactionId> complete_replay_commit() override { ::_exit(0); }
  Result<TransactionId> satisfy_replay_without_commit() override {
    return port_.satisfy_replay_without_commit();
  }
  Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> code, std::string name,
                                             std::string message) override {
    return port_.quarantine_replay(code, std::move(name), std::move(message));
  }

 private:
  SessionReplayPort port_;
};

// The branch's own commits rebased onto a base that already holds their
// pages: the CREATE TABLE no longer applies and is set aside, the INSERT
// runs again.
TEST_P(ReplayAttachTest, AttachResumesTheReplayAndWritesAreAcceptedAfterwards) {
  reopen_replaying({"1"});

  SqliteSessionRuntime connection = connect_ok();
  EXPECT_EQ(attachment(connection), AttachmentTag::Attached);
  EXPECT_FALSE(
      ok(connection.call([](SqliteSessionState& state) { return state.replay_active(); })));
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 2);
  const std::vector<QuarantineRecord> quarantined = quarantines();
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(quarantined[0].error_name, "sqlite_error");
  EXPECT_EQ(quarantined[0].error_code, std::optional<std::int32_t>(1));
  EXPECT_EQ(quarantined[0].recipe.statements().front().sql, "CREATE TABLE t(x)");
  // Every queued commit but the quarantined one was replayed into the
  // outbox (a WAL bootstrap's pragmas need no commit).
  EXPECT_LE(outbox_length(), queued_ - 1);
  EXPECT_GE(outbox_length(), 1u);

  (void)ok(connection.execute("INSERT INTO t VALUES (2)", none()));
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 3);
  EXPECT_FALSE(ok(connection.in_transaction()));
}

// A run killed after its first replayed commit reached the outbox, before
// the queue head was completed: the next attach completes that commit
// without running its recipe again and replays the rest.
TEST_P(ReplayAttachTest, AReplayKilledAfterItsFirstCommitResumesAtAttachWithNoRowDoubled) {
  reopen_replaying({"1", "2"}, false);

  const int status = test::exit_status_of_child([this] {
    open_session(GetParam());
    SharedConnectionOptions manual = options();
    manual.resume_replay = false;
    auto connection = SqliteSessionRuntime::spawn_shared_captured(manual);
    if (!connection) return 2;
    auto ran = connection->call([](SqliteSessionState& state) -> Result<bool> {
      DyingAtFirstCompletion port(state);
      auto replayed = replay_runner::run(port, {}, false);
      if (!replayed) return std::unexpected(std::move(replayed.error()));
      return true;
    });
    return ran ? 3 : 4;
  });
  ASSERT_EQ(status, 0) << "the child must die at its first completion";

  open_session(GetParam());
  SqliteSessionRuntime connection = connect_ok();
  EXPECT_FALSE(
      ok(connection.call([](SqliteSessionState& state) { return state.replay_active(); })));
  // The base holds rows 1 and 2; each insert is replayed exactly once.
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 4);
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t WHERE x = 1", none()))),
            2);
  EXPECT_EQ(quarantines().size(), 1u);
}

// Every file under `directory`, with its bytes.
std::map<std::string, std::string> files(const std::filesystem::path& directory) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found.emplace(entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return found;
}

// A tombstone for a transaction still queued (a store damaged by hand or by
// an older fault) would leave a replay that can neither append nor be set
// aside: the session refuses to open over it and leaves the store as it was.
TEST_P(ReplayAttachTest, ATombstoneForAQueuedTransactionRefusesTheOpenAndChangesNothing) {
  reopen_replaying({"1"}, false);
  std::string queued_name;
  QuarantineTombstone tombstone{test_local_branch::txn("unset"), 0,
                                test_local_branch::revision('w')};
  {
    auto store = ok(FilesystemLocalStorage::open_with_threshold(
        store_path(), FilesystemLocalStorage::kDefaultCompactionThreshold));
    const auto queue = ok(store->list(LocalPrefix::parse(branch_state::kReplayPrefix).value()));
    ASSERT_FALSE(queue.empty());
    queued_name = queue.back().str();
    tombstone.transaction_id = branch_state::parse_replay_name(queued_name).value().transaction_id;
    const LocalOperation damage =
        LocalOperation::put(branch_state::quarantine_tombstone_name(tombstone),
                            branch_state::encode_quarantine_tombstone(tombstone).value());
    EXPECT_TRUE(ok(store->commit(test::group_id("damage"), std::span(&damage, 1))));
    ASSERT_TRUE(store->close().has_value());
  }
  const auto before = files(store_path());

  auto refused = SqliteSession::open(
      DirectoryStoreOpener{store_path(), test_local_branch::options(64, GetParam())}, database(),
      GetParam());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(refused.error().message(),
            queued_name + ": queued transaction has quarantine tombstone " +
                branch_state::quarantine_tombstone_name(tombstone).str());
  EXPECT_EQ(files(store_path()), before);
}

// Fails its first run only.
class FailingOnceInitializer final : public ConnectionInitializer {
 public:
  Result<void> initialize(InitializerConnection&) override {
    if (runs_++ == 0) return fail(ErrorKind::StorageUnavailable, "initializer not ready");
    return {};
  }

 private:
  int runs_ = 0;
};

// With a replay left unfinished, a first attach that fails after SQLite
// opened suspends the connection instead of failing it for good; the next
// call reopens SQLite through the same VFS under the materialization lock.
TEST_P(ReplayAttachTest, AFailedAttachWithAReplayLeftSuspendsAndTheNextCallReattaches) {
  reopen_replaying({"1"});

  SharedConnectionOptions deferred = options();
  deferred.defer_attach = true;
  deferred.initializer = std::make_shared<FailingOnceInitializer>();
  SqliteSessionRuntime connection = ok(SqliteSessionRuntime::spawn_shared_captured(deferred));
  auto attachment = [&] {
    return ok(connection.call(
        [](SqliteSessionState& state) -> Result<AttachmentTag> { return state.attachment(); }));
  };
  const auto first = connection.execute("SELECT count(*) FROM t", none());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "initializer not ready");
  EXPECT_EQ(attachment(), AttachmentTag::Suspended);
  EXPECT_EQ(ok(connection.in_transaction()), false);
  EXPECT_TRUE(connection.call([](SqliteSessionState& state) { return state.require_quiescent(); })
                  .has_value())
      << "a suspended connection is quiescent";

  // The reattach resumed the replay: the insert ran again over a base that
  // holds it, the table's creation was set aside.
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 2);
  EXPECT_EQ(attachment(), AttachmentTag::Attached);
  EXPECT_FALSE(
      ok(connection.call([](SqliteSessionState& state) { return state.replay_active(); })));
  ASSERT_TRUE(connection.close().has_value());
}

// Resuming from a local synchronisation step: the caller holds the session's
// barrier, and every job must reach its connection all the same.
class ReplayResumptionTest : public ReplayAttachTest {
 protected:
  using Owner = replay_resumption::ConnectionOwner;

  // A connection outside the registry that never resumes by itself.
  SqliteSessionRuntime start(bool deferred,
                             std::shared_ptr<ConnectionInitializer> initializer = nullptr) {
    SharedConnectionOptions manual = options();
    manual.resume_replay = false;
    manual.defer_attach = deferred;
    manual.initializer = std::move(initializer);
    return ok(SqliteSessionRuntime::spawn_shared_captured(manual));
  }

  Result<void> resume_under_barrier(std::vector<std::shared_ptr<Owner>> connections) {
    auto barrier = ok(session_->admission()->begin_barrier());
    Result<void> resumed = replay_resumption::resume_active_replay(*session_, connections);
    barrier.release();
    return resumed;
  }
};

TEST_P(ReplayResumptionTest, WithoutAnActiveReplayNoConnectionIsAsked) {
  SqliteSessionRuntime closed = start(true);
  ASSERT_TRUE(closed.close().has_value());
  EXPECT_TRUE(resume_under_barrier({closed.owner()}).has_value())
      << "the closed connection was asked";
}

// Nobody attached: a temporary connection runs the replay and is gone
// afterwards; the pending connection was not attached for it.
TEST_P(ReplayResumptionTest, WithoutAnAttachedConnectionATemporaryOneReplays) {
  reopen_replaying({"1"});
  SqliteSessionRuntime pending = start(true);
  const std::size_t owners = connection_owners();
  ASSERT_TRUE(resume_under_barrier({pending.owner()}).has_value());
  EXPECT_FALSE(replaying());
  EXPECT_EQ(connection_owners(), owners);
  EXPECT_EQ(ok(session_->connection_count()), 0u);
  EXPECT_EQ(attachment(pending), AttachmentTag::Pending);
  EXPECT_EQ(single_integer(ok(pending.execute("SELECT count(*) FROM t", none()))), 2);
  ASSERT_TRUE(pending.close().has_value());
}

TEST_P(ReplayResumptionTest, TheReplayRunsOnTheFirstAttachedConnection) {
  reopen_replaying({"1"});
  SqliteSessionRuntime pending = start(true);
  SqliteSessionRuntime attached = start(false);
  ASSERT_TRUE(resume_under_barrier({pending.owner(), attached.owner()}).has_value());
  EXPECT_FALSE(replaying());
  EXPECT_EQ(attachment(pending), AttachmentTag::Pending);
  EXPECT_EQ(attachment(attached), AttachmentTag::Attached);
  EXPECT_EQ(single_integer(ok(attached.execute("SELECT count(*) FROM t", none()))), 2);
  ASSERT_TRUE(pending.close().has_value());
  ASSERT_TRUE(attached.close().has_value());
}

// The chosen connection carries a temporary table, so the replay reopens
// SQLite, and its initializer no longer succeeds: the connection could not
// be made ready, so nothing is set aside. Every listed connection is
// suspended, and the next statement on the healthy one finishes the replay.
TEST_P(ReplayResumptionTest, AReplayThatCannotStartSuspendsEveryConnectionAndSetsNothingAside) {
  reopen_replaying({"1"});
  SqliteSessionRuntime failing = start(false, std::make_shared<SucceedingOnceInitializer>());
  (void)ok(failing.execute("CREATE TEMP TABLE scratch(y)", none()));
  SqliteSessionRuntime healthy = start(false);

  const Result<void> resumed = resume_under_barrier({failing.owner(), healthy.owner()});
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), "initializer does not fit the new base");
  EXPECT_TRUE(replaying());
  EXPECT_TRUE(quarantines().empty());
  EXPECT_EQ(attachment(healthy), AttachmentTag::Suspended);
  EXPECT_NE(attachment(failing), AttachmentTag::Attached);

  EXPECT_EQ(single_integer(ok(healthy.execute("SELECT count(*) FROM t", none()))), 2);
  EXPECT_FALSE(replaying());
  EXPECT_EQ(quarantines().size(), 1u);
  (void)failing.close();
  ASSERT_TRUE(healthy.close().has_value());
}

// A sync step run while a replay is unfinished finishes it first, under its
// own bracket, and then prepares the replayed commits.
TEST_P(ReplayResumptionTest, PreparingASyncFinishesTheReplayFirst) {
  reopen_replaying({"1"});
  SqliteSessionRuntime attached = start(false);
  SessionSyncPort<SqliteSessionState> port(session_);
  const std::optional<PreparedSync> prepared = ok(port.prepare_sync(std::nullopt));
  EXPECT_FALSE(replaying());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(quarantines().size(), 1u);
  EXPECT_EQ(single_integer(ok(attached.execute("SELECT count(*) FROM t", none()))), 2);
  ASSERT_TRUE(attached.close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayResumptionTest, kBothProfiles, profile_name);

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayAttachTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
