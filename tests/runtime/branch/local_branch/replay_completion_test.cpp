// Completing replays: each head of the queue leaves it in a group of its
// own, the last one with the rebase state; a completion that does not match
// what the replay did is refused and writes nothing.
#include <gtest/gtest.h>

#include "rebase_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

class ReplayCompletionTest : public RebaseTest {
 protected:
  // A branch replaying t0 and t2 (the remote holds t1) onto pages 30, 31.
  std::unique_ptr<LocalBranch> replaying() {
    auto branch = branch_with(3);
    state_ = stage_conflict(*branch, {30, 31}, {remote_recipe("t1")});
    auto begun = branch->begin_rebase(*state_);
    EXPECT_TRUE(begun.has_value());
    journal_->clear();
    return branch;
  }
  const RebaseState& state() const { return *state_; }

  std::optional<RebaseState> state_;
};

TEST_F(ReplayCompletionTest, EachHeadLeavesInItsOwnGroupAndTheLastTakesTheState) {
  auto branch = replaying();

  EXPECT_EQ(branch->append_commit(request("t0", 2, {{0, 40}})), true);
  journal_->clear();
  EXPECT_EQ(ok(branch->complete_replay_commit()).text(), "t0");
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(last_group().group_id, done_group(state(), 0, "t0"));
  EXPECT_EQ(last_group().operation_lines(),
            (std::vector<std::string>{queue_line("delete", 0, "t0")}));
  EXPECT_EQ(ok(branch->replay_queue()), (std::vector<ReplayItem>{{recipe("t2"), 2}}));
  EXPECT_EQ(ok(branch->pending_commits()).size(), 1u)
      << "the replayed commit waits to be published";

  journal_->clear();
  EXPECT_EQ(ok(branch->satisfy_replay_without_commit()).text(), "t2");
  EXPECT_EQ(last_group().group_id, done_group(state(), 2, "t2"));
  EXPECT_EQ(last_group().operation_lines(),
            (std::vector<std::string>{queue_line("delete", 2, "t2"),
                                      record_line("delete", branch_state::kRebaseStateName)}));
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
  EXPECT_TRUE(ok(branch->replay_queue()).empty());
  EXPECT_FALSE(stored(branch_state::kRebaseStateName).has_value());

  // With the replay over, any transaction may write again, under "txn:".
  EXPECT_EQ(branch->append_commit(request("t9", 2, {{1, 41}})), true);
  EXPECT_EQ(last_group().group_id, "txn:t9");
}

TEST_F(ReplayCompletionTest, CompletionsThatDoNotMatchTheReplayAreRefusedAndWriteNothing) {
  auto branch = replaying();
  TDB_ASSERT_ERROR(branch->complete_replay_commit(), ErrorKind::ContractViolation,
                   "replay did not produce its expected commit");
  EXPECT_EQ(branch->append_commit(request("t0", 2, {{0, 40}})), true);
  journal_->clear();
  TDB_ASSERT_ERROR(branch->satisfy_replay_without_commit(), ErrorKind::ContractViolation,
                   "satisfied replay unexpectedly produced a commit");
  TDB_ASSERT_ERROR(branch->satisfy_replay_without_commit(), ErrorKind::ContractViolation,
                   "satisfied replay unexpectedly produced a commit");
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->replay_queue()).size(), 2u);

  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->complete_replay_commit(), ErrorKind::Integrity,
                   "replay completion receipt left the queue unchanged");
  journal_->report_already_applied = false;
  EXPECT_EQ(ok(branch->replay_queue()).size(), 2u);
  EXPECT_EQ(ok(branch->complete_replay_commit()).text(), "t0");
}

TEST_F(ReplayCompletionTest, AHeadWhoseReplayCommittedIsCompletedNotQuarantined) {
  // Set aside, its commit would still be published while its transaction
  // id is reserved as never to come back.
  auto branch = replaying();
  EXPECT_EQ(branch->append_commit(request("t0", 2, {{0, 40}})), true);
  journal_->clear();
  TDB_ASSERT_ERROR(branch->quarantine_replay("ReplayMismatch", "diverged", 19),
                   ErrorKind::ContractViolation, "quarantined replay already produced a commit");
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->replay_queue()).size(), 2u);
  EXPECT_TRUE(ok(branch->quarantines()).empty());
  EXPECT_EQ(ok(branch->status()).quarantine_tombstone_count, 0u);

  EXPECT_EQ(ok(branch->complete_replay_commit()).text(), "t0");
  EXPECT_EQ(ok(branch->quarantine_replay("ReplayMismatch", "diverged", 19)).transaction_id(), "t2");
  EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
}

TEST_F(ReplayCompletionTest, NothingAwaitsCompletionWithoutAReplayingRebase) {
  auto branch = branch_with(1);
  TDB_ASSERT_ERROR(branch->complete_replay_commit(), ErrorKind::ContractViolation,
                   "no replay transaction is awaiting completion");
  stage_conflict(*branch, {30});
  // A staged rebase has no queue yet.
  TDB_ASSERT_ERROR(branch->satisfy_replay_without_commit(), ErrorKind::ContractViolation,
                   "no replay transaction is awaiting completion");
  EXPECT_TRUE(journal_->groups.empty());
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
