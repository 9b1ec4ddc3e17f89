// The named branch operations, run through a real database owner where the
// owner's refusals matter and over an owned branch where only the branch's
// answer does.
#include "runtime/branch/branch_catalogue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "runtime/branch/local_branch/rebase_fixture.hpp"
#include "runtime/owner/branch_owner.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Builds on the rebase fixture and adds an owner thread for the tests that need one. Seeding goes
// through an ordinary branch first, which is closed before the owner opens the same store.
class CatalogueTest : public RebaseTest {
 protected:
  // A database owner over the fixture's store, holding a branch on base 'r'
  // with `commits` local commits.
  BranchAccess start_owner(std::uint32_t commits) {
    {
      auto seeded = branch_with(commits);
      // Closed before the owner starts, so that two open branches do not work on one store.
      EXPECT_TRUE(seeded->close().has_value());
    }
    auto owner = BranchOwner<LocalBranch>::spawn(
        [store = store_, journal = journal_](const OwnerClient<LocalBranch>&) {
          return LocalBranch::open(std::make_unique<test::RecordingLocalStorage>(store, journal),
                                   options(64));
        });
    if (!owner) throw std::runtime_error(owner.error().debug_string());
    owner_.emplace(std::move(*owner));
    // Drops what seeding and opening recorded, so the tests can compare group counts with their
    // own writes alone.
    journal_->clear();
    return BranchAccess::shared(owner_->client());
  }

  std::optional<BranchOwner<LocalBranch>> owner_;
};

TEST_F(CatalogueTest, CommitsAndOutboxQueriesCrossAsCopies) {
  BranchAccess access = start_owner(1);
  // Writes contents 50 to page 0 under the identifier t10. The reads near the end of this test
  // expect exactly that page.
  EXPECT_EQ(branch_catalogue::append_wal_commit(
                access, request("t10", 2, {{0, 50}}, CaptureProfile::Rollback)),
            true);
  EXPECT_EQ(branch_catalogue::append_wal_commit(access, request("t10", 2, {{0, 50}})), false)
      << "an identical commit of the same transaction is not appended twice";
  // Two appends, one group: the repeated commit wrote nothing.
  EXPECT_EQ(journal_->groups.size(), 1u);

  auto outbox = ok(branch_catalogue::pending_commits(access));
  // The seeded commit comes first and t10 second, which is the order in which they were appended.
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[1].transaction_id().text(), "t10");
  EXPECT_EQ(branch_catalogue::pending_commit_count(access), 2u);
  // Exact membership: "t1" is a prefix of "t10" and was never committed.
  EXPECT_EQ(branch_catalogue::has_pending_transaction(access, txn("t10")), true);
  EXPECT_EQ(branch_catalogue::has_pending_transaction(access, txn("t1")), false);
  EXPECT_EQ(branch_catalogue::prepared_commit(access), std::nullopt);
  EXPECT_EQ(branch_catalogue::pristine(access), false);
  EXPECT_EQ(branch_catalogue::piece_count(access), 2u);
  auto snapshot = ok(branch_catalogue::piece_digests(access));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 2u);
  // Looks the page up by the digest taken from the snapshot, then by index alone below. Both ways
  // must find the contents of the latest commit.
  EXPECT_EQ(branch_catalogue::read_manifest_piece(access, 0, (*snapshot)[0]), page(50));
  EXPECT_EQ(branch_catalogue::read_piece(access, 0), page(50));
  // The commit above was captured with the rollback profile, yet the branch keeps the engine
  // profile it was opened with.
  EXPECT_EQ(branch_catalogue::engine_profile(access), SqliteEngineProfile::WalExclusiveV1);
}

TEST_F(CatalogueTest, RollbackCommitsArePreparedThenPromotedOrAborted) {
  BranchAccess access = start_owner(0);
  // A prepared commit is held apart from the outbox until it is promoted, so it is read back
  // through its own query.
  EXPECT_EQ(branch_catalogue::prepare_rollback_commit(access, request("p1", 2, {{1, 60}})), true);
  auto prepared = ok(branch_catalogue::prepared_commit(access));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->transaction_id().text(), "p1");
  EXPECT_EQ(ok(branch_catalogue::promote_prepared(access, txn("p1"))).transaction_id().text(),
            "p1");
  // No commit p2 was prepared, so aborting it reports false and changes nothing. The count below
  // is 1 because promotion put p1 into the outbox.
  EXPECT_EQ(branch_catalogue::abort_prepared(access, txn("p2")), false);
  EXPECT_EQ(branch_catalogue::pending_commit_count(access), 1u);
}

TEST_F(CatalogueTest, LegacyCaptureRecordsAreRemovedOnlyWhenPresent) {
  BranchAccess access = start_owner(0);
  // This removal says whether it found anything, whereas the rollback journal's removal reports
  // only success.
  EXPECT_EQ(branch_catalogue::remove_legacy_wal_records(access), false);
  TDB_ASSERT_OK(branch_catalogue::remove_legacy_rollback_journal(access));
  EXPECT_TRUE(journal_->groups.empty()) << "nothing to remove, nothing written";

  // Plants the leftover record through the test peer, so that the next removal has something to
  // delete.
  TDB_ASSERT_OK(access.call([](LocalBranch& branch) {
    return LocalBranchTestPeer::store_auxiliary(branch, name("vfs/rollback-journal"),
                                                test::bytes_of("j"));
  }));
  TDB_ASSERT_OK(branch_catalogue::remove_legacy_rollback_journal(access));
  EXPECT_EQ(access.read([](const LocalBranch& branch) {
    return branch.auxiliary_exists(name("vfs/rollback-journal"));
  }),
            false);
  TDB_ASSERT_OK(branch_catalogue::publish_wal_view(access, WalView{}));
  TDB_ASSERT_OK(branch_catalogue::withdraw_wal_view(access));
}

TEST_F(CatalogueTest, ACallOnTheOwnersOwnThreadIsRefusedAndQueuesNothing) {
  BranchAccess access = start_owner(0);
  const BranchAccess nested = BranchAccess::shared(owner_->client());
  // The outer job runs on the owner's thread and tries to start a second job from there. The
  // refusal comes back as the outer job's own result.
  auto outer = access.call([&](LocalBranch&) -> Result<bool> {
    return branch_catalogue::prepare_rollback_commit(const_cast<BranchAccess&>(nested),
                                                     request("n1", 2, {{0, 70}}));
  });
  TDB_ASSERT_ERROR(outer, ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  // Neither a write nor a prepared commit exists afterwards, so the refused request was not kept
  // to be run later.
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(branch_catalogue::prepared_commit(access), std::nullopt);
}

TEST_F(CatalogueTest, AnAppendAfterTheOwnerStoppedLeavesNoTrace) {
  BranchAccess access = start_owner(1);
  // Stops the owner, which also lets the test open the same store again further down.
  TDB_ASSERT_OK(owner_->inner()->close());
  TDB_ASSERT_ERROR(branch_catalogue::append_wal_commit(access, request("late", 2, {{0, 80}})),
                   ErrorKind::StorageUnavailable, "local owner is closed");
  TDB_ASSERT_ERROR(branch_catalogue::session_branch_status(access), ErrorKind::StorageUnavailable,
                   "local owner is closed");
  // Reads the store afresh and not through the dead owner. It holds the one seeded commit and no
  // trace of the late one.
  auto reopened = open_ok(options(64));
  EXPECT_EQ(ok(reopened->pending_commits()).size(), 1u);
  EXPECT_EQ(reopened->has_pending_transaction(txn("late")), false);
}

// The session status adds to the pending count those replay items that are not in the outbox.
// Without a replay queue it equals the plain status.
TEST_F(CatalogueTest, SessionStatusCountsReplayItemsMissingFromTheOutbox) {
  auto branch = branch_with(3);
  BranchAccess access = BranchAccess::owned(std::move(branch));
  // No replay queue: the branch's status as it is.
  EXPECT_EQ(branch_catalogue::session_branch_status(access),
            branch_catalogue::branch_status(access));

  // Replaying t0 and t2 (the remote already holds t1): both wait in the
  // queue and neither is in the outbox.
  TDB_ASSERT_OK(access.call([&](LocalBranch& held) -> Result<void> {
    // The branch holds t0, t1 and t2. The remote already has t1, which leaves t0 and t2 to be
    // replayed.
    const RebaseState state = stage_conflict(held, {30, 31}, {remote_recipe("t1")});
    auto begun = held.begin_rebase(state);
    if (!begun) return std::unexpected(begun.error());
    return {};
  }));
  auto plain = ok(branch_catalogue::branch_status(access));
  ASSERT_EQ(plain.replay_queue_length, 2u);
  EXPECT_EQ(plain.pending_commits, 0u);
  // The outbox is empty and two items are queued, so 0 + 2 gives 2.
  EXPECT_EQ(ok(branch_catalogue::session_branch_status(access)).pending_commits, 2u);

  // t0 replayed into the outbox but still queued: counted once, not twice.
  EXPECT_EQ(branch_catalogue::append_wal_commit(access, request("t0", 2, {{0, 40}})), true);
  EXPECT_EQ(ok(branch_catalogue::branch_status(access)).pending_commits, 1u);
  auto adjusted = ok(branch_catalogue::session_branch_status(access));
  // The outbox now holds t0 and the queue still lists t0 and t2. Only t2 is missing from the
  // outbox, so 1 + 1 gives 2, where adding the two lengths would give 3.
  EXPECT_EQ(adjusted.pending_commits, 2u);
  plain = ok(branch_catalogue::branch_status(access));
  // Evens out the one field that may differ, so the comparison covers all the others.
  plain.pending_commits = adjusted.pending_commits;
  EXPECT_EQ(adjusted, plain) << "only the pending-commit count is adjusted";
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
