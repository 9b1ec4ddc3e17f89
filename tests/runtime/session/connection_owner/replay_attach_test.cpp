// A session over a branch that a rebase left replaying: its connections
// still attach (the replay is left to the replay runner), and the branch
// refuses every write meanwhile without anything changing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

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
};

TEST_P(ReplayAttachTest, AttachSucceedsAndWritesAreRefusedUnchanged) {
  {
    SqliteSessionRuntime writer = connect_ok();
    (void)ok(writer.execute("CREATE TABLE t(x)", none()));
    (void)ok(writer.execute("INSERT INTO t VALUES (1)", none()));
  }
  ASSERT_TRUE(session_->close().has_value());
  session_.reset();
  leave_branch_replaying();
  open_session(GetParam());

  SqliteSessionRuntime connection = connect_ok();
  EXPECT_EQ(ok(connection.call([](SqliteSessionState& state) -> Result<AttachmentTag> {
              return state.attachment();
            })),
            AttachmentTag::Attached);
  EXPECT_TRUE(ok(connection.call([](SqliteSessionState& state) { return state.replay_active(); })));
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 1);

  const auto refused = connection.execute("INSERT INTO t VALUES (2)", none());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  // The WAL capture appends its commit; the rollback capture prepares it.
  EXPECT_EQ(refused.error().message(), GetParam() == SqliteEngineProfile::WalExclusiveV1
                                           ? "only the next durable replay recipe may write"
                                           : "only the next checked replay prefix may prepare");
  EXPECT_EQ(outbox_length(), 0u);
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 1);
  EXPECT_FALSE(ok(connection.in_transaction()));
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
  {
    SqliteSessionRuntime writer = connect_ok();
    (void)ok(writer.execute("CREATE TABLE t(x)", none()));
    (void)ok(writer.execute("INSERT INTO t VALUES (1)", none()));
  }
  ASSERT_TRUE(session_->close().has_value());
  session_.reset();
  leave_branch_replaying();
  open_session(GetParam());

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

  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 1);
  EXPECT_EQ(attachment(), AttachmentTag::Attached);
  ASSERT_TRUE(connection.close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayAttachTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
