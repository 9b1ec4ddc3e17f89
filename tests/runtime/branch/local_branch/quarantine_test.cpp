// Setting replays aside: the quarantine group, the records kept within the
// limit, the tombstones reserving transaction ids, clearing and retiring,
// and what a reopen finds.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quarantine_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Quarantines both items of a two-item queue in turn. The first call must leave the rebase running
// for t2, the second must end it, and a reopen must find the records, the tombstones and the
// numbering as they were.
TEST_F(QuarantineTest, TheHeadMovesToARecordAndATombstoneInOneGroup) {
  const RebaseState state = replaying_state(revision('r'));
  // The queue sequences 4 and 9 differ from the quarantine sequences 0 and 1 handed out below, so
  // mixing up the two numberings would show in the expected names.
  const std::vector<ReplayItem> queue{replay_item("t1", 4), replay_item("t2", 9)};
  auto branch = replaying_branch(state, queue);
  ASSERT_TRUE(branch);

  const QuarantineRecord first = ok(branch->quarantine_replay("ReplayMismatch", "diverged", 19));
  // The trailing 0 is the quarantine sequence: nothing was set aside before, so numbering starts
  // there and not at the queue's 4.
  EXPECT_EQ(first, (QuarantineRecord{recipe("t1"), "ReplayMismatch", "diverged", 19, 0}));
  // The group is named by the rebase state and the item's queue sequence, 4 here.
  ASSERT_EQ(journal_->group_ids(), Lines{quarantine_group(state, 4)});
  // The lines are compared in order: record, tombstone, then the queue entry's deletion. The
  // rebase state is not touched, because t2 is still queued.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put " + quarantine_name("t1", 0), "put " + tombstone_name("t1"),
                   "delete " + queue_name(queue[0])}));
  // Decoding the stored bytes shows that the record handed back to the caller is the one that
  // reached the store.
  EXPECT_EQ(rebase::decode_quarantine(*stored(quarantine_name("t1", 0))), first);
  // The tombstone carries the quarantine sequence and a revision. The sequence keeps the numbering
  // going once records are cleared, and the revision is what retirement compares.
  EXPECT_EQ(branch_state::decode_quarantine_tombstone(*stored(tombstone_name("t1"))),
            tombstone("t1", 0, revision('r')));
  EXPECT_FALSE(stored(queue_name(queue[0])));
  EXPECT_EQ(ok(branch->replay_queue()), (std::vector<ReplayItem>{queue[1]}));
  EXPECT_EQ(ok(branch->rebase_state()), state);

  // The last queued item ends the rebase in the same group.
  journal_->clear();
  // The empty last argument stands for an error without a code, which the record keeps as nullopt
  // and not as 0.
  const QuarantineRecord second = ok(branch->quarantine_replay("ReplayNoWrite", "no write", {}));
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(second.error_code, std::nullopt);
  ASSERT_EQ(journal_->group_ids(), Lines{quarantine_group(state, 9)});
  // With t2 gone the queue is empty, so the same group also deletes the state. A crash can then
  // leave neither a replaying state without a queue nor a queue without its state.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put " + quarantine_name("t2", 1), "put " + tombstone_name("t2"),
                   "delete " + queue_name(queue[1]), "delete branch/rebase/state.json"}));
  EXPECT_FALSE(stored("branch/rebase/state.json"));
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
  EXPECT_TRUE(ok(branch->replay_queue()).empty());
  EXPECT_EQ(ok(branch->quarantines()), (std::vector<QuarantineRecord>{first, second}));
  const BranchStatus status = ok(branch->status());
  EXPECT_EQ(status.quarantines, (std::vector<QuarantineRecord>{first, second}));
  EXPECT_EQ(status.quarantine_tombstone_count, 2u);
  EXPECT_EQ(status.rebase_phase, std::nullopt);
  EXPECT_EQ(status.replay_queue_length, 0u);
  EXPECT_EQ(stored_clock(), (BranchClock{10, 0})) << "a quarantine does not step the clock";

  // What was set aside survives a reopen, and the next sequence follows it.
  TDB_ASSERT_OK(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ok(reopened->quarantines()), (std::vector<QuarantineRecord>{first, second}));
  // Peer exposes the tombstones themselves, so their ids, sequences and revisions are compared
  // after the reopen and not only their number.
  EXPECT_EQ(Peer::tombstones(*reopened),
            (std::vector<QuarantineTombstone>{tombstone("t1", 0, revision('r')),
                                              tombstone("t2", 1, revision('r'))}));
  // Sequences 0 and 1 are stored, so the next one is 2.
  EXPECT_EQ(Peer::next_quarantine_sequence(*reopened), 2u);
}

// Starts with exactly 100 records, sequences 0 to 99. One more quarantine takes sequence 100 and
// pushes out sequence 0, leaving 1 to 100.
TEST_F(QuarantineTest, RecordsBeyondTheLimitGoOldestFirstInTheSameGroup) {
  constexpr std::uint64_t kLimit = 100;
  std::vector<QuarantineRecord> held;
  for (std::uint64_t i = 0; i < kLimit; ++i) {
    held.push_back(quarantine_record("old-" + std::to_string(i), i));
  }
  // The records are seeded without tombstones, so the next sequence here has to come from the
  // records alone.
  seed(revision('r'), held, {});
  const RebaseState state = replaying_state(revision('r'));
  // A second item stays queued, which is why the group below has no deletion of the rebase state.
  auto branch =
      replaying_branch(state, {replay_item("t1", 0), replay_item("t2", 1)}, limited(kLimit));
  ASSERT_TRUE(branch);

  const QuarantineRecord record = ok(branch->quarantine_replay("ReplayMismatch", "diverged", 1));
  EXPECT_EQ(record.sequence, kLimit);
  // The eviction comes last but in the same group as the new record, so the store does not pass
  // through a state holding 101 records.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put " + quarantine_name("t1", kLimit), "put " + tombstone_name("t1"),
                   "delete " + queue_name(replay_item("t1", 0)),
                   "delete " + quarantine_name("old-0", 0)}));
  const auto kept = ok(branch->quarantines());
  ASSERT_EQ(kept.size(), kLimit);
  // The front is the oldest survivor, sequence 1, and the back is the new record, since
  // quarantines are listed by rising sequence.
  EXPECT_EQ(kept.front().sequence, 1u);
  EXPECT_EQ(kept.back(), record);
  EXPECT_FALSE(stored(quarantine_name("old-0", 0)));
}

TEST_F(QuarantineTest, WithLimitZeroOnlyTheTombstoneIsWritten) {
  // Sequence 5 is held by this record alone, with no tombstone beside it, so the 6 expected below
  // must have been worked out before the record was dropped.
  seed(revision('r'), {quarantine_record("old", 5)}, {});
  const RebaseState state = replaying_state(revision('r'));
  // Opening with the limit 0 already discards the record left from before.
  auto branch = replaying_branch(state, {replay_item("t1", 3)}, limited(0));
  ASSERT_TRUE(branch);
  EXPECT_FALSE(stored(quarantine_name("old", 5)));

  // The caller still gets a complete record with its sequence, although none is stored.
  const QuarantineRecord record = ok(branch->quarantine_replay("ReplayMismatch", "diverged", {}));
  EXPECT_EQ(record.sequence, 6u) << "the discarded record's sequence is not reused";
  // There is no line putting a record. The state goes too, because t1 was the only queued item.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put " + tombstone_name("t1"), "delete " + queue_name(replay_item("t1", 3)),
                   "delete branch/rebase/state.json"}));
  EXPECT_TRUE(ok(branch->quarantines()).empty());
  EXPECT_EQ(ok(branch->status()).quarantine_tombstone_count, 1u);
}

TEST_F(QuarantineTest, RefusalsWriteNothingAndLeaveTheQueue) {
  // States a quarantine could not set aside from (a staged rebase with a
  // queue, a replay without one, a queued transaction already tombstoned)
  // never open: load_rebase_test holds those refusals.
  const RebaseState state = replaying_state(revision('r'));
  // The error name is the argument passed to the call, while kind and message describe the refusal
  // expected back.
  struct Row {
    const char* what;
    std::optional<RebaseState> state;
    std::vector<ReplayItem> queue;
    std::string error_name;
    ErrorKind kind;
    std::string message;
  };
  const Row rows[] = {
      {"no rebase",
       std::nullopt,
       {},
       "E",
       ErrorKind::ContractViolation,
       "no replay transaction can be quarantined"},
      {"unnamed error",
       state,
       {replay_item("t1", 0)},
       "",
       ErrorKind::ContractViolation,
       "invalid wire record: quarantine error name must be non-empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a new store, so nothing seeded or queued for the row before can influence this
    // one.
    store_ = std::make_shared<MemoryLocalStorage>();
    // The seeded tombstone belongs to an id that no row queues, so it cannot be the cause of
    // either refusal.
    seed(revision('r'), {}, {tombstone("dead", 2, revision('q'))});
    // A row without a state opens a branch that has no rebase at all, where the call finds no head
    // to set aside.
    auto branch = row.state ? replaying_branch(*row.state, row.queue) : open_ok();
    ASSERT_TRUE(branch);
    // Forgets whatever opening wrote, so that the empty journal checked below speaks for the
    // refused call alone.
    journal_->clear();

    const auto result = branch->quarantine_replay(row.error_name, "message", {});
    TDB_ASSERT_ERROR(result, row.kind, row.message);
    EXPECT_TRUE(journal_->groups.empty());
    EXPECT_EQ(ok(branch->replay_queue()), row.queue);
    EXPECT_EQ(ok(branch->rebase_state()), row.state);
    EXPECT_TRUE(ok(branch->quarantines()).empty());
  }
}

TEST_F(QuarantineTest, NoSequenceIsWrittenAtTheWireLimit) {
  // A sequence there would leave the next open refusing the branch.
  const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  // The tombstone sits one below the largest signed 64-bit value, 9223372036854775806, which still
  // opens. The next sequence is then the largest value itself.
  seed(revision('r'), {}, {tombstone("dead", largest - 1, revision('r'))});
  const RebaseState state = replaying_state(revision('r'));
  auto branch = replaying_branch(state, {replay_item("t1", 0)});
  ASSERT_TRUE(branch);
  EXPECT_EQ(Peer::next_quarantine_sequence(*branch), largest);
  // The call fails before any group is written, so the last sequence that can be handed out is one
  // below the limit.
  TDB_ASSERT_ERROR(branch->quarantine_replay("E", "m", {}), ErrorKind::InternalFailure,
                   "quarantine sequence overflowed");
  EXPECT_TRUE(journal_->groups.empty());
}

// Covers two ways a commit can go wrong. After a receipt for a group already applied the branch
// can still be used, while after a failed commit it refuses further writes until it is reopened.
TEST_F(QuarantineTest, AReceiptOrAFailedCommitLeavesMemoryAsItWas) {
  const RebaseState state = replaying_state(revision('r'));
  const std::vector<ReplayItem> queue{replay_item("t1", 0)};
  auto branch = replaying_branch(state, queue);
  ASSERT_TRUE(branch);

  // The journal now answers that the group was applied earlier. The queue in memory still holds
  // t1, which contradicts that, so the call reports an integrity error instead of popping the
  // item.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->quarantine_replay("E", "m", {}), ErrorKind::Integrity,
                   "quarantine receipt left replay queue unchanged");
  journal_->report_already_applied = false;
  EXPECT_EQ(ok(branch->replay_queue()), queue);
  EXPECT_EQ(ok(branch->rebase_state()), state);
  // The sequence must not be used up by the failed attempt: a counter moved on before the commit
  // would read 1 here.
  EXPECT_EQ(Peer::next_quarantine_sequence(*branch), 0u);
  EXPECT_TRUE(Peer::tombstones(*branch).empty());

  // The journal's own error reaches the caller unchanged for the call that failed.
  journal_->fail_next(ErrorKind::StorageFull, "disk full");
  TDB_ASSERT_ERROR(branch->quarantine_replay("E", "m", {}), ErrorKind::StorageFull, "disk full");
  EXPECT_EQ(ok(branch->replay_queue()), queue);
  EXPECT_TRUE(ok(branch->quarantines()).empty());
  // No new failure is arranged here. The refusal comes from the branch, which cannot know whether
  // the earlier group landed and so takes no further write.
  TDB_ASSERT_ERROR(branch->quarantine_replay("E", "m", {}), ErrorKind::StorageUnavailable,
                   "ambiguous local commit requires close and reopen");
}

TEST_F(QuarantineTest, ClearingDeletesRecordsButKeepsTombstones) {
  // The clock is seeded as {5, 11}. Clearing uses operation 11 to name its group and stores 12,
  // and leaves the 5 alone.
  seed(revision('r'), {quarantine_record("t1", 0), quarantine_record("t2", 3)},
       {tombstone("t1", 0, revision('r')), tombstone("t2", 3, revision('r'))}, true, {5, 11});
  auto branch = open_ok();
  ASSERT_TRUE(branch);

  // The result is the number of records deleted.
  EXPECT_EQ(branch->clear_quarantines(), 2u);
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-11"});
  // The clock is written in the same group as the deletions, so an operation number cannot be
  // spent without its work or reused after it.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"delete " + quarantine_name("t1", 0), "delete " + quarantine_name("t2", 3),
                   "put branch/clock"}));
  EXPECT_EQ(stored_clock(), (BranchClock{5, 12}));
  EXPECT_TRUE(ok(branch->quarantines()).empty());
  EXPECT_EQ(ok(branch->status()).quarantine_tombstone_count, 2u);

  journal_->clear();
  // With no records left the call returns before forming a group, and so it takes no operation
  // number either.
  EXPECT_EQ(branch->clear_quarantines(), 0u);
  EXPECT_TRUE(journal_->groups.empty()) << "nothing to clear writes nothing";

  // The sequence goes on after the largest tombstone once the records are
  // gone.
  TDB_ASSERT_OK(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  // The largest tombstone has sequence 3, so numbering resumes at 4. Without the tombstones a
  // cleared branch would have nothing left to continue from.
  EXPECT_EQ(Peer::next_quarantine_sequence(*reopened), 4u);
}

TEST_F(QuarantineTest, ARepeatedClearOrRetirementIsRefusedByItsReceipt) {
  seed(revision('r'), {quarantine_record("t1", 0)}, {tombstone("t1", 0, revision('r'))});
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // The flag stays set for both calls. Each has something to remove, a record for the clear and
  // t1's tombstone for the retirement, so each gets as far as the journal.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->clear_quarantines(), ErrorKind::Integrity,
                   "quarantine discard receipt has no visible state");
  TDB_ASSERT_ERROR(branch->retire_quarantine_tombstones({}), ErrorKind::Integrity,
                   "quarantine retirement receipt has no visible state");
  // Neither failed call may drop anything from memory, or the branch would disagree with what the
  // store still holds.
  EXPECT_EQ(ok(branch->quarantines()).size(), 1u);
  EXPECT_EQ(Peer::tombstones(*branch).size(), 1u);
}

TEST_F(QuarantineTest, TombstonesOutsideTheRetainedHistoryAreRetired) {
  seed(revision('r'), {},
       {tombstone("t1", 0, revision('a')), tombstone("t2", 1, revision('b')),
        tombstone("t3", 2, revision('b'))},
       true, {0, 4});
  auto branch = open_ok();
  ASSERT_TRUE(branch);

  // The argument lists the revisions still retained, not those to retire. Both a and b are
  // retained, so nothing goes and no group is written.
  EXPECT_EQ(branch->retire_quarantine_tombstones({revision('a'), revision('b')}), 0u);
  EXPECT_TRUE(journal_->groups.empty());

  // Revision b is no longer listed, so t2 and t3 go together under operation 4. Revision z matches
  // no tombstone and has no effect.
  EXPECT_EQ(branch->retire_quarantine_tombstones({revision('a'), revision('z')}), 2u);
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-4"});
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"delete " + tombstone_name("t2"), "delete " + tombstone_name("t3"),
                   "put branch/clock"}));
  EXPECT_EQ(Peer::tombstones(*branch),
            (std::vector<QuarantineTombstone>{tombstone("t1", 0, revision('a'))}));

  EXPECT_EQ(branch->retire_quarantine_tombstones({}), 1u) << "an empty history retires all";
  EXPECT_EQ(ok(branch->status()).quarantine_tombstone_count, 0u);
  EXPECT_FALSE(stored(tombstone_name("t1")));
  // Two retirements wrote a group, taking the operation from 4 to 6. The first call, which retired
  // nothing, did not count.
  EXPECT_EQ(stored_clock(), (BranchClock{0, 6}));
}

TEST_F(QuarantineTest, AClosedBranchRefusesEveryQuarantineOperation) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  TDB_ASSERT_OK(branch->close());
  // The lambda is generic because the calls below return results with different value types.
  const auto closed = [](const auto& result) {
    TDB_ASSERT_ERROR(result, ErrorKind::StorageUnavailable, "local branch is closed");
  };
  closed(branch->quarantines());
  closed(branch->quarantine_replay("E", "m", {}));
  closed(branch->clear_quarantines());
  closed(branch->retire_quarantine_tombstones({}));
  closed(branch->pending_commit_count());
  closed(branch->has_pending_transaction(test::tid("t1")));
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch

