// The branch as the preparer's local port, and the direct port that applies
// a prepared rebase to a branch held without a session.
#include <gtest/gtest.h>

#include "rebase_fixture.hpp"
#include "runtime/branch/direct_branch_rebase_port.hpp"
#include "runtime/sync/rebase/rebase_orchestration.hpp"
#include "support/revision_chain.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using RebasePortsTest = RebaseTest;

// A conflict inspection is answered only when the job identifier names the currently frozen prefix
// and the revision matches the branch's base. If either differs, the call is refused with the same
// "no longer frozen locally" message, so the three refusals here cover no frozen prefix, a wrong
// base and a wrong job.
TEST_F(RebasePortsTest, ConflictInspectionResumesOnlyTheStagedRebaseOfTheSameJob) {
  auto branch = branch_with(1);
  TDB_ASSERT_ERROR(branch->inspect_conflict(revision('j'), revision('r')),
                   ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  ASSERT_NE(frozen, nullptr);
  RebaseLocalPort& port = *branch;
  // Empty success means the job still stands and nothing is staged for it yet, which differs from
  // a refusal: the caller may go on to stage a rebase.
  EXPECT_EQ(ok(port.inspect_conflict(frozen->identifier, revision('r'))), std::nullopt);
  // The identifier is right here; only the base is wrong, since `branch_with(1)` sits on revision
  // 'r' and not on no base at all.
  TDB_ASSERT_ERROR(port.inspect_conflict(frozen->identifier, std::nullopt),
                   ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");
  TDB_ASSERT_ERROR(port.inspect_conflict(revision('j'), revision('r')),
                   ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");

  // The conflict state carries the frozen prefix's own identifier, which ties the staged rebase to
  // this job. With any other identifier, the inspection below could not hand it back for resuming.
  const RebaseState state = rebase_onto(RebaseKind::Conflict, frozen->identifier, {30});
  stage(*branch, state, {30});
  EXPECT_EQ(ok(port.inspect_conflict(frozen->identifier, revision('r'))), state);
}

// Holding the frozen job is not enough: a staged rebase that does not belong to it blocks the
// inspection. Here the job and base both match, so the staged resync alone causes the first
// refusal.
TEST_F(RebasePortsTest, ConflictInspectionRefusesAnotherWinnerAndALostJob) {
  auto branch = branch_with(1);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  stage_resync(*branch, {30});
  TDB_ASSERT_ERROR(branch->inspect_conflict(frozen->identifier, revision('r')),
                   ErrorKind::ContractViolation, "another remote winner is already staged");

  // Once the job is gone (the conflict began, consuming it), it is no
  // longer the job that lost.
  store_ = std::make_shared<MemoryLocalStorage>();
  auto other = branch_with(1);
  const RebaseState state = stage_conflict(*other, {30});
  TDB_ASSERT_OK(other->begin_rebase(state));
  // The identifier is the very one the rebase was staged for, yet the error reports the lost job
  // and not another winner. The same call before `begin_rebase` would have returned the staged
  // state.
  TDB_ASSERT_ERROR(other->inspect_conflict(*state.sync_identifier, revision('r')),
                   ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");
}

TEST_F(RebasePortsTest, ResyncInspectionReportsTheLocalFactsAndRefusesARebaseUnderway) {
  seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {});
  auto branch = open_ok(options(64, SqliteEngineProfile::WalExclusiveV1));
  // The profile passed to the open comes back in the report, and with nothing staged, frozen or
  // appended the remaining facts are empty.
  EXPECT_EQ(ok(branch->inspect_resync()), (ResyncInspection{std::nullopt,
                                                            revision('r'),
                                                            SqliteEngineProfile::WalExclusiveV1,
                                                            std::nullopt,
                                                            false,
                                                            {},
                                                            "client-a"}));
  append(*branch, 0);
  append(*branch, 1);
  TDB_ASSERT_OK(branch->freeze_prefix());
  const ResyncInspection frozen = ok(branch->inspect_resync());
  EXPECT_TRUE(frozen.has_frozen_prefix);
  // The frozen transactions are listed in commit order, oldest first.
  EXPECT_EQ(frozen.frozen_transaction_ids, (std::vector{txn("t0"), txn("t1")}));

  store_ = std::make_shared<MemoryLocalStorage>();
  auto resyncing = branch_with(1);
  const RebaseState state = stage_resync(*resyncing, {30});
  // A resync that is only staged is reported, not refused, so it can be resumed. Beginning it
  // turns the same call into a refusal.
  EXPECT_EQ(ok(resyncing->inspect_resync()).rebase_state, state);
  TDB_ASSERT_OK(resyncing->begin_rebase(state));
  TDB_ASSERT_ERROR(resyncing->inspect_resync(), ErrorKind::ContractViolation,
                   "another remote winner is already staged");

  store_ = std::make_shared<MemoryLocalStorage>();
  auto conflicted = branch_with(1);
  stage_conflict(*conflicted, {30});
  // Unlike a resync, a conflict rebase blocks this inspection as soon as it is staged;
  // `begin_rebase` is never called here.
  TDB_ASSERT_ERROR(conflicted->inspect_resync(), ErrorKind::ContractViolation,
                   "another remote winner is already staged");
}

// Calls go in through the port interface and the result is checked on the branch itself, so a port
// that kept state of its own would fail. The order matters: claim the batch, stage its bytes, then
// finish the stage, which makes the rebase state visible.
TEST_F(RebasePortsTest, TheDirectPortForwardsTheLocalSideUnchanged) {
  auto branch = branch_with(1);
  std::optional<RemoteReader> reader;
  DirectBranchRebasePort direct(*branch, reader);
  RebaseLocalPort& port = direct;
  const RebaseState state = rebase_onto(RebaseKind::Resync, std::nullopt, {30});

  EXPECT_EQ(ok(port.inspect_resync()).base_revision, revision('r'));
  EXPECT_EQ(ok(port.retire_quarantine_tombstones({})), 0u);
  EXPECT_EQ(ok(port.claim_rebase_piece_batch(state.identifier, {page_digest(30)})),
            std::vector<Digest>{page_digest(30)});
  EXPECT_EQ(port.stage_rebase_piece_batch(state.identifier, 0, {{page_digest(30), page(30)}}),
            true);
  EXPECT_EQ(port.finish_rebase_stage(state), true);
  EXPECT_EQ(ok(branch->rebase_state()), state);
  EXPECT_EQ(port.abandon_rebase_stage(state.identifier), false) << "a durable inbox stays";
  TDB_ASSERT_ERROR(port.inspect_conflict(revision('j'), revision('r')),
                   ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");
}

// Of the two pending commits, the remote already holds t1, so applying reports t1 in the first
// list and leaves t0 as the one commit still to replay. The reader moves from the prepared rebase
// into the slot the port was given.
TEST_F(RebasePortsTest, ApplyingBeginsTheRebaseAndHandsTheReaderToTheCaller) {
  auto branch = branch_with(2);
  const RebaseState state = stage_conflict(*branch, {30}, {remote_recipe("t1")});
  std::optional<RemoteReader> reader;
  DirectBranchRebasePort direct(*branch, reader);

  auto recovered = rebase_orchestration::recover_prepared_rebase(direct);
  ASSERT_TRUE(recovered.has_value() && recovered->has_value());
  EXPECT_EQ((*recovered)->state(), state);
  // Recovery works from the staged state alone, so it has no reader to offer; the prepared rebase
  // below is built with one.
  EXPECT_FALSE((*recovered)->has_remote_reader());

  PreparedRebase prepared(state, test::memory_reader(), false);
  const RebaseResult result = ok(rebase_orchestration::apply_rebase(direct, prepared));
  EXPECT_EQ(result, (RebaseResult{{"t1"}, {}, {}, {"t0"}, revision('w'), false}));
  EXPECT_TRUE(reader.has_value()) << "the reader moved into the caller's slot";
  EXPECT_FALSE(prepared.has_remote_reader());
  EXPECT_EQ(ok(branch->replay_queue()).size(), 1u) << "no replay runs here";

  EXPECT_EQ(ok(rebase_orchestration::recover_prepared_rebase(direct)), std::nullopt)
      << "a replaying rebase is not recovered";
  // The first apply used up the staged inbox, so a second one with the same prepared rebase is
  // refused, not repeated.
  TDB_ASSERT_ERROR(rebase_orchestration::apply_rebase(direct, prepared),
                   ErrorKind::ContractViolation, "rebase transition requires its staged inbox");
}

TEST_F(RebasePortsTest, ARebaseWithoutAReaderLeavesTheCallersSlotAlone) {
  auto branch = branch_with(0);
  const RebaseState state = stage_resync(*branch, {30});
  std::optional<RemoteReader> reader{test::memory_reader()};
  DirectBranchRebasePort direct(*branch, reader);
  PreparedRebase prepared = ok(PreparedRebase::recovered(state));
  const RebaseResult result = ok(direct.apply_rebase(prepared));
  EXPECT_EQ(result, (RebaseResult{{}, {}, {}, {}, revision('w'), false}));
  EXPECT_TRUE(reader.has_value());
  // With no pending commits there is nothing to replay, so applying finishes the rebase and clears
  // its state, whereas the test above leaves t0 queued.
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
}

TEST_F(RebasePortsTest, AnAlreadyCurrentResyncWritesNothingAndReportsTheOutbox) {
  // A branch without a base reports the rebase's revision.
  auto branch = open_ok();
  EXPECT_EQ(branch->append_commit(request("t0", 1, {{0, 10}})), true);
  // Drops the groups written by the open and the append, so any group found below would come from
  // applying the rebase.
  journal_->clear();
  const RebaseState state =
      rebase_onto(RebaseKind::Resync, std::nullopt, {}, {}, "nonce-1", std::nullopt);
  std::optional<RemoteReader> reader;
  DirectBranchRebasePort direct(*branch, reader);
  PreparedRebase prepared(state, test::memory_reader(), true);
  EXPECT_EQ(ok(direct.apply_rebase(prepared)),
            (RebaseResult{{}, {}, {}, {"t0"}, revision('w'), false}));
  EXPECT_TRUE(journal_->groups.empty());
  // Unlike an applied rebase, this one leaves the caller's slot empty although the prepared rebase
  // was given a reader.
  EXPECT_FALSE(reader.has_value());

  TDB_ASSERT_OK(branch->close());
  TDB_ASSERT_ERROR(direct.apply_rebase(prepared), ErrorKind::StorageUnavailable,
                   "local branch is closed");
  TDB_ASSERT_ERROR(direct.recover_prepared_rebase(), ErrorKind::StorageUnavailable,
                   "local branch is closed");
  // The closed check comes before the job check: on an open branch without a frozen prefix, an
  // unknown job gives a contract violation instead.
  TDB_ASSERT_ERROR(branch->inspect_conflict(revision('j'), std::nullopt),
                   ErrorKind::StorageUnavailable, "local branch is closed");
  TDB_ASSERT_ERROR(branch->inspect_resync(), ErrorKind::StorageUnavailable,
                   "local branch is closed");
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
