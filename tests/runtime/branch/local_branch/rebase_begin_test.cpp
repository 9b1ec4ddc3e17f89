// Beginning a staged rebase: one group that installs the remote base,
// consumes the outbox, the frozen job and the capture auxiliaries and
// queues what the remote lacks; every refusal writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "rebase_fixture.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// The outbox holds t0, t1 and t2, and the remote already has t1. The begin must therefore queue t0
// and t2, report t1 as published and drop everything local that the old base needed.
TEST_F(RebaseTest, BeginInstallsTheRemoteBaseAndQueuesWhatTheRemoteLacksInOneGroup) {
  auto branch = branch_with(3);
  // Stores an auxiliary so that the group has one to consume: it must show up below as a deletion
  // of vfs/wal.
  TDB_ASSERT_OK(Peer::store_auxiliary(*branch, name("vfs/wal"), test::bytes_of("frames")));
  const RebaseState state = stage_conflict(*branch, {30, 31}, {remote_recipe("t1")});
  // Taken after staging, because the group is named by the operation number current at the begin,
  // and the clock must still equal this copy afterwards.
  const BranchClock clock = stored_clock();

  auto begun = branch->begin_rebase(state);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  EXPECT_EQ(texts(begun->replay), (std::vector<std::string>{"t0", "t2"}));
  EXPECT_EQ(texts(begun->already_published), (std::vector<std::string>{"t1"}));

  // The local versions of the image (t0's was superseded by t2 already):
  // replay reads none of them, so the same group deletes them, in digest
  // order.
  std::vector<std::string> released{piece_line("delete", 11), piece_line("delete", 12)};
  // Digest order need not follow the page numbers 11 and 12, so the expected lines are sorted
  // instead of written out in a fixed order.
  std::sort(released.begin(), released.end());
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(last_group().group_id, "rebase-begin:" + std::string(state.identifier.text()) + ":" +
                                       std::to_string(clock.next_operation));
  // The order is fixed: the new base, the outbox, the frozen job, auxiliaries, pieces, the queue,
  // and the state last. Queue entries keep their outbox sequences 0 and 2, with a gap where t1
  // was.
  EXPECT_EQ(last_group().operation_lines(),
            (std::vector<std::string>{
                record_line("put", branch_state::kBaseName), outbox_delete(0, "t0"),
                outbox_delete(1, "t1"), outbox_delete(2, "t2"),
                record_line("delete", branch_state::kFrozenPrefixName), "delete vfs/wal",
                released[0], released[1], queue_line("put", 0, "t0"), queue_line("put", 2, "t2"),
                record_line("put", branch_state::kRebaseStateName)}));
  EXPECT_EQ(stored_clock(), clock) << "the clock neither advances nor is written";

  EXPECT_EQ(ok(branch->base_revision()), revision('w'));
  EXPECT_EQ(*ok(branch->shared_base_piece_digests()), page_digests({30, 31}));
  // Current and base digests agree because no local commit lies over the new base yet. The replays
  // have to write their changes again.
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({30, 31}));
  EXPECT_TRUE(ok(branch->pending_commits()).empty());
  EXPECT_EQ(ok(branch->frozen_prefix()), nullptr);
  EXPECT_FALSE(ok(branch->auxiliary_exists(name("vfs/wal"))));
  const std::optional<RebaseState> replaying = ok(branch->rebase_state());
  ASSERT_TRUE(replaying.has_value());
  // Staging left the state in an earlier phase, and only the phase may change: the identifier
  // checked next must stay the same.
  EXPECT_EQ(replaying->phase, RebasePhase::Replaying);
  EXPECT_EQ(replaying->identifier, state.identifier);
  EXPECT_EQ(ok(branch->replay_queue()),
            (std::vector<ReplayItem>{{recipe("t0"), 0}, {recipe("t2"), 2}}));
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(30), page_digest(31)}))
      << "the old commits' pieces are no longer needed";
  EXPECT_EQ(ok(branch->resident_piece_digests()),
            (std::set<Digest>{page_digest(30), page_digest(31)}))
      << "the new base's pieces stay as its cache";
  // Memory and store must hold the same state, since a reopen has only the stored bytes to go by.
  EXPECT_EQ(stored(branch_state::kRebaseStateName),
            rebase::encode_rebase_state(*replaying).value());
}

// The begin and the deletion of the local versions are one group: a
// process that dies before it lands reopens with its outbox and every piece
// the outbox needs, one that dies after reopens replaying over the remote
// base with none of them.
TEST_F(RebaseTest, ABeginInterruptedBeforeOrAfterItsGroupKeepsWhatEachSideNeeds) {
  for (const bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "after the group" : "before the group");
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = branch_with(3);
    const RebaseState state = stage_conflict(*branch, {30, 31}, {remote_recipe("t1")});
    // The landed flag decides whether the group reaches the store before the error is reported.
    // The caller sees a failure in both cases, so only the reopen can tell which one happened.
    journal_->fail_next(ErrorKind::StorageUnavailable, "power cut", landed);
    EXPECT_FALSE(branch->begin_rebase(state).has_value());
    // Drops the branch without closing it, as a process that dies would.
    branch.reset();

    journal_->clear();
    branch = open_ok();
    ASSERT_NE(branch, nullptr);
    // Pieces 11 and 12 must be present exactly when the outbox that refers to them is.
    EXPECT_EQ(piece_stored(page_digest(11)), !landed);
    EXPECT_EQ(piece_stored(page_digest(12)), !landed);
    if (landed) {
      EXPECT_TRUE(ok(branch->pending_commits()).empty());
      EXPECT_EQ(ok(branch->rebase_state())->phase, RebasePhase::Replaying);
      EXPECT_EQ(ok(branch->read_piece(0)), page(30));
    } else {
      EXPECT_EQ(ok(branch->pending_commits()).size(), 3u);
      // Both t0 and t2 wrote page 0, and the later content 12 wins. Page 1 holds t1's 11.
      EXPECT_EQ(ok(branch->read_piece(0)), page(12));
      EXPECT_EQ(ok(branch->read_piece(1)), page(11));
    }
  }
}

TEST_F(RebaseTest, AnOutboxTheRemoteHoldsEntirelyLeavesNoQueueAndNoState) {
  auto branch = branch_with(2);
  // The remote holds both local ids, and the third recipe matches nothing in the outbox, so it
  // must appear in neither result list.
  const RebaseState state = stage_conflict(
      *branch, {30}, {remote_recipe("t0"), remote_recipe("t1"), remote_recipe("someone-else")});

  auto begun = branch->begin_rebase(state);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  EXPECT_TRUE(begun->replay.empty());
  EXPECT_EQ(texts(begun->already_published), (std::vector<std::string>{"t0", "t1"}));
  const std::vector<std::string> lines = last_group().operation_lines();
  // With nothing to replay, the state is deleted where it would otherwise be put in its replaying
  // phase, so the rebase ends with this one group.
  EXPECT_EQ(lines.back(), record_line("delete", branch_state::kRebaseStateName));
  for (const std::string& op : lines)
    EXPECT_EQ(op.find(branch_state::kReplayPrefix), std::string::npos);
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
  EXPECT_TRUE(ok(branch->replay_queue()).empty());
  EXPECT_FALSE(stored(branch_state::kRebaseStateName).has_value());
  EXPECT_TRUE(ok(branch->pristine()) == false) << "the new base remains";
}

TEST_F(RebaseTest, AResyncWithAnEmptyOutboxReplacesTheBaseUnderTheCurrentOperationNumber) {
  // The branch starts at operation 6 with no commits. Finishing the stage uses 6, and the begin
  // names its group with 7.
  seeder().branch(revision('r'), page_digests({1, 2}), 0, 6, {}, {});
  auto branch = open_ok();
  const RebaseState state = stage_resync(*branch, {30});
  ASSERT_EQ(stored_clock().next_operation, 7u) << "finishing the stage took operation 6";

  auto begun = branch->begin_rebase(state);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  // A default result has both lists empty: there was no outbox to divide between replay and
  // already published.
  EXPECT_EQ(begun, (LocalBranch::BegunRebase{}));
  EXPECT_EQ(last_group().group_id, "rebase-begin:" + std::string(state.identifier.text()) + ":7");
  // The frozen job's deletion belongs to the group even for a resync with an empty outbox. The
  // state is deleted as well, because no queue follows.
  EXPECT_EQ(last_group().operation_lines(),
            (std::vector<std::string>{record_line("put", branch_state::kBaseName),
                                      record_line("delete", branch_state::kFrozenPrefixName),
                                      record_line("delete", branch_state::kRebaseStateName)}));
  EXPECT_EQ(ok(branch->base_revision()), revision('w'));
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
}

TEST_F(RebaseTest, DuringReplayOnlyTheHeadOfTheQueueMayWrite) {
  auto branch = branch_with(2);
  // No remote recipes are given, so both t0 and t1 are queued, with t0 at the head.
  const RebaseState state = stage_conflict(*branch, {30, 31});
  TDB_ASSERT_OK(branch->begin_rebase(state));

  // Being queued is not enough: t1 waits behind t0, and letting it write first would change the
  // order in which the commits were made.
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 2, {{0, 40}})), ErrorKind::ContractViolation,
                   "only the next durable replay recipe may write");
  EXPECT_EQ(branch->append_commit(request("t0", 2, {{0, 40}})), true);
  // Searching backwards from position 0 tests for a prefix. A replayed commit goes under a group
  // name of its own kind.
  EXPECT_EQ(last_group().group_id.rfind("replay-txn:", 0), 0u);
}

// Every refusal leaves the store and memory as they were.
TEST_F(RebaseTest, BeginRefusalsWriteNothing) {
  // A staged conflict whose frozen job is gone never opens (load_rebase_test),
  // and nothing drops the job while a rebase is staged.
  struct Row {
    const char* what;
    // Builds the branch and answers the state to begin with.
    std::function<RebaseState(RebaseTest&, LocalBranch&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  const Row rows[] = {
      {"invalid state",
       [](RebaseTest& t, LocalBranch& b) {
         RebaseState state = t.stage_conflict(b, {30});
         // The identifier is bound to the state's inputs, so changing the epoch without making a
         // new identifier leaves the two in disagreement.
         state.remote_epoch += 1;
         return state;
       },
       ErrorKind::ContractViolation,
       "invalid wire record: rebase identifier disagrees with its immutable inputs"},
      {"prepared commit",
       [](RebaseTest&, LocalBranch& b) {
         // The prepared commit is left undecided. Nothing is staged in this row either, yet the
         // expected message names the prepared transaction, so that check comes before the one for
         // a staged inbox.
         EXPECT_EQ(b.prepare_commit(request("p", 2, {{0, 50}}, CaptureProfile::Rollback)), true);
         return rebase_onto(RebaseKind::Resync, std::nullopt, {30});
       },
       ErrorKind::ContractViolation, "a prepared transaction blocks rebase"},
      {"nothing staged",
       [](RebaseTest&, LocalBranch&) {
         // The state is well formed and fails only because the branch has no stage to match it
         // with.
         return rebase_onto(RebaseKind::Resync, std::nullopt, {30});
       },
       ErrorKind::ContractViolation, "rebase transition requires its staged inbox"},
      {"another attempt",
       [](RebaseTest& t, LocalBranch& b) {
         t.stage_resync(b, {30});
         // The other nonce makes this a different attempt from the one just staged, so the state
         // must be refused although its remaining inputs look alike.
         return rebase_onto(RebaseKind::Resync, std::nullopt, {30}, {}, "nonce-2");
       },
       ErrorKind::ContractViolation, "rebase transition requires its staged inbox"},
      {"already replaying",
       [](RebaseTest& t, LocalBranch& b) {
         const RebaseState state = t.stage_conflict(b, {30});
         // The first begin succeeds and moves the branch to replaying, so the same state no longer
         // meets a staged inbox the second time.
         EXPECT_TRUE(b.begin_rebase(state).has_value());
         return state;
       },
       ErrorKind::ContractViolation, "rebase transition requires its staged inbox"},
      {"remote holds a local id under another recipe",
       [](RebaseTest& t, LocalBranch& b) {
         // The remote has the id t1 with different content. Counting it as published would lose
         // the local commit without notice, so the begin reports a collision.
         return t.stage_conflict(b, {30}, {remote_recipe("t1", false)});
       },
       ErrorKind::IdentityCollision, TessoraDbRuntimeError::identity_collision("t1").message()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    // Two commits give the branch t0 and t1, the second being the id that the collision row needs.
    auto branch = branch_with(2);
    const RebaseState state = row.arrange(*this, *branch);
    // The arranging step stages pieces and may begin a rebase, so its groups are dropped before
    // the refusal is checked.
    journal_->clear();
    // The copies are taken after arranging, since they must show the state just before the refused
    // call and not that of a fresh branch.
    const auto before_state = ok(branch->rebase_state());
    const auto before_outbox = ok(branch->pending_commits());
    const auto before_base = ok(branch->base_revision());
    TDB_ASSERT_ERROR(branch->begin_rebase(state), row.kind, row.message);
    EXPECT_TRUE(journal_->groups.empty());
    EXPECT_EQ(ok(branch->rebase_state()), before_state);
    EXPECT_EQ(ok(branch->pending_commits()), before_outbox);
    EXPECT_EQ(ok(branch->base_revision()), before_base);
  }
}

TEST_F(RebaseTest, AReceiptOrAFailedCommitLeavesMemoryAsItWas) {
  auto branch = branch_with(1);
  const RebaseState state = stage_conflict(*branch, {30});

  // The journal claims that the group was applied earlier, while the branch still shows the staged
  // state. The two cannot both hold, so the begin reports an integrity error.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->begin_rebase(state), ErrorKind::Integrity,
                   "rebase transition receipt has no visible state");
  journal_->report_already_applied = false;
  EXPECT_EQ(ok(branch->rebase_state()), state);
  EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
  // The frozen job must still be there, because a staged conflict cannot be opened or begun
  // without it.
  EXPECT_NE(ok(branch->frozen_prefix()), nullptr);

  journal_->fail_next(ErrorKind::StorageUnavailable, "disk gone");
  TDB_ASSERT_ERROR(branch->begin_rebase(state), ErrorKind::StorageUnavailable, "disk gone");
  // Reads still answer from the unchanged memory after the failure. Only the write that follows is
  // turned away.
  EXPECT_EQ(ok(branch->rebase_state()), state);
  TDB_ASSERT_ERROR(branch->begin_rebase(state), ErrorKind::StorageUnavailable,
                   "ambiguous local commit requires close and reopen");
}

TEST_F(RebaseTest, ReplayIdsAreCheckedBeforeAnythingIsWritten) {
  // Begin and completion name queue records by these ids, so a recipe that
  // does not carry one refuses the change before its group.
  const ReplayItem items[] = {{recipe("t0"), 0},
                              {*Recipe::create("not an id!", {{"SELECT 1", {}}}), 1}};
  // The second id is invalid, and it refuses the whole list even though the first is good. A
  // caller never gets part of the ids.
  TDB_ASSERT_ERROR(local_branch::replay_transaction_ids(items), ErrorKind::Integrity,
                   "replay transaction ID is invalid");
  // The same array cut to its first item passes, which shows that the second item alone caused the
  // refusal.
  EXPECT_EQ(texts(ok(local_branch::replay_transaction_ids(std::span(items, 1)))),
            (std::vector<std::string>{"t0"}));
}

TEST_F(RebaseTest, AClosedBranchRefusesBeginAndItsReads) {
  auto branch = branch_with(0);
  TDB_ASSERT_OK(branch->close());
  const auto closed = [](const auto& result) {
    TDB_ASSERT_ERROR(result, ErrorKind::StorageUnavailable, "local branch is closed");
  };
  // Nothing is staged on this branch, so getting the closed error and not the one about a staged
  // inbox shows that the closed check runs first.
  closed(branch->begin_rebase(rebase_onto(RebaseKind::Resync, std::nullopt, {})));
  closed(branch->rebase_state());
  closed(branch->replay_queue());
  closed(branch->complete_replay_commit());
  closed(branch->satisfy_replay_without_commit());
  closed(branch->complete_replay_commit());
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
