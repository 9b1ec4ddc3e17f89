// The two-phase commit of rollback captures: prepare, promote, abort, the
// refusals of each, and the prepared commit an interrupted process leaves
// behind, which the next open loads, checks and discards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commit_request_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Each image pairs a page index with the seed of its bytes, and `piece_count` is the database size
// the transaction leaves. `rollback("t1", 2, {{1, 2}})` writes the bytes of seed 2 at index 1 and
// ends at two pages.
CommitRequest rollback(std::string_view transaction_id, std::uint64_t piece_count,
                       std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> images) {
  return request(transaction_id, piece_count, images, CaptureProfile::Rollback);
}

class PreparedCommitTest : public MemoryBranchTest {
 protected:
  // The branch starts with no base revision, an empty image and both clock counters at zero, so
  // its first commit takes sequence 0 and its first maintenance group is `branch-op-0`. Pieces
  // passed as `resident` are read by no commit, which leaves them open to eviction.
  std::unique_ptr<LocalBranch> fresh_branch(std::uint64_t budget_pieces = 64,
                                            std::vector<std::uint32_t> resident = {}) {
    seeder().branch(std::nullopt, {}, 0, 0, {}, std::move(resident));
    seed_rollback_identity();
    return open_ok(options(budget_pieces, SqliteEngineProfile::RollbackV1));
  }
  // Written straight to the store before the open, so that the stored identity carries the same
  // engine profile as the RollbackV1 options these tests open with.
  void seed_rollback_identity() {
    seeder().group({Seeder::identity("client-a", SqliteEngineProfile::RollbackV1)});
  }
  // Builds the record by hand, so a test can leave a prepared commit in the store without calling
  // `prepare_commit`, including one that the branch would not have written itself.
  static LocalOperation prepared_record(const LocalCommit& commit) {
    return LocalOperation::put(branch_state::prepared_name(commit),
                               commit::encode_local_commit(commit).value());
  }
};

// Unlike `rollback`, this builds the stored form, which names its page by digest and carries its
// own sequence and previous size. Tests vary those two to make records that fit the branch or miss
// it by one field. The single image is at index 0.
LocalCommit rollback_commit(std::uint64_t sequence, std::string_view transaction_id,
                            std::uint64_t previous, std::uint64_t count, std::uint32_t seed) {
  return LocalCommit::create(sequence, txn(transaction_id), CaptureProfile::Rollback, previous,
                             count, recipe(transaction_id), {{0, page_digest(seed)}})
      .value();
}

TEST_F(PreparedCommitTest, PreparePromoteKeepsTheSequenceAndWritesNoPieceTwice) {
  // Open numbers stored pieces in the order of their digest text, so `cached[0]` is the least
  // recently used. With a budget of two, preparing one new piece makes three, and exactly that one
  // has to go.
  const auto cached = by_digest_text({8, 9});
  auto branch = fresh_branch(2, cached);

  EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 1}})), true);
  EXPECT_EQ(last_group().group_id, "branch-op-0");
  // The piece, the prepared record and the clock travel in one group, so the record cannot be
  // stored without the bytes it names.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("delete", cached[0]), piece_line("put", 1),
                   prepared_line("put", 0, "t1"), "put branch/clock"}));
  EXPECT_EQ(stored_clock(), (BranchClock{0, 1})) << "a prepare takes no sequence";
  EXPECT_EQ(ok(branch->prepared_commit())->sequence(), 0u);
  EXPECT_EQ(ok(branch->current_piece_count()), 0u) << "the image waits for the promotion";
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), (std::set<Digest>{page_digest(1)}));

  journal_->clear();
  const std::vector<LocalName> auxiliaries{name("vfs/main.db-journal")};
  // The rollback journal is passed along so that its deletion lands in the same group as the
  // outbox record. SQLite treats a leftover journal as a transaction to undo, so the two must not
  // come apart.
  const LocalCommit promoted = ok(branch->promote_prepared(txn("t1"), auxiliaries));
  EXPECT_EQ(promoted.sequence(), 0u);
  EXPECT_EQ(last_group().group_id, "commit:t1");
  // No piece is put here: the prepare already stored the bytes, and the promotion only moves the
  // commit from the prepared record to the outbox.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{outbox_line(0, "t1"), prepared_line("delete", 0, "t1"), "put branch/clock",
                   "delete vfs/main.db-journal"}));
  // The promotion's group is named after the transaction and takes no operation number, so only
  // the sequence moves: {0, 1} becomes {1, 1}.
  EXPECT_EQ(stored_clock(), (BranchClock{1, 1}));
  EXPECT_EQ(ok(branch->prepared_commit()), std::nullopt);
  EXPECT_EQ(ok(branch->pending_commits()), std::vector<LocalCommit>{promoted});
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({1}));
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), (std::set<Digest>{page_digest(1)}));

  // The first promotion used up the prepared commit. A repeat is an error, whereas an abort with
  // nothing prepared just answers false.
  TDB_ASSERT_ERROR(branch->promote_prepared(txn("t1"), {}), ErrorKind::ContractViolation,
                   "no matching prepared transaction exists");
  // Appends are open again and follow the promoted commit.
  EXPECT_EQ(branch->append_commit(rollback("t2", 1, {{0, 2}})), true);
  EXPECT_EQ(ok(branch->pending_commits()).back().sequence(), 1u);
}

TEST_F(PreparedCommitTest, ARepeatedPrepareAnswersFalseAndAnotherIntentReplacesTheCommit) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 1}})), true);
  journal_->clear();
  // The same intent again is recognised and writes nothing, not even the clock, which is why the
  // replacement below is still `branch-op-1`.
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 1}})), false);
  EXPECT_TRUE(journal_->groups.empty());

  // The statement went on writing: the record is rewritten in place, and
  // the replaced commit's piece no longer needs protection.
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 2, {{0, 2}, {1, 3}})), true);
  EXPECT_EQ(last_group().group_id, "branch-op-1");
  const auto fresh = by_digest_text({2, 3});
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("put", fresh[0]), piece_line("put", fresh[1]),
                   prepared_line("put", 0, "t1"), "put branch/clock"}));
  // The new intent replaces the old one whole, size included: the prepared commit now ends at two
  // pages instead of one.
  EXPECT_EQ(ok(branch->prepared_commit())->piece_count(), 2u);
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(2), page_digest(3)}));
  // The replacing group carried no delete for the first version's piece, so it remains stored and
  // resident, but without protection.
  EXPECT_TRUE(ok(branch->resident_piece_digests()).contains(page_digest(1)));
}

TEST_F(PreparedCommitTest, AbortDropsThePreparedCommitAndItsProtection) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->abort_prepared(txn("t1"), {}), false) << "nothing prepared";
  EXPECT_TRUE(journal_->groups.empty());

  EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 1}})), true);
  // A wrong identity is refused while something is prepared. It must not be mistaken for the
  // harmless case of nothing to abort, or the caller would believe its transaction was gone.
  TDB_ASSERT_ERROR(branch->abort_prepared(txn("t2"), {}), ErrorKind::ContractViolation,
                   "prepared transaction identity disagrees");
  const std::vector<LocalName> auxiliaries{name("vfs/main.db-journal")};
  EXPECT_EQ(branch->abort_prepared(txn("t1"), auxiliaries), true);
  EXPECT_EQ(last_group().group_id, "branch-op-1");
  // Only the prepared commit read its piece: the abort's group deletes it.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{prepared_line("delete", 0, "t1"), piece_line("delete", 1), "put branch/clock",
                   "delete vfs/main.db-journal"}));
  // The sequence is still 0, so the next commit reuses the one the aborted transaction would have
  // had. Both operations are counted: the prepare took 0 and the abort took 1.
  EXPECT_EQ(stored_clock(), (BranchClock{0, 2}));
  EXPECT_EQ(ok(branch->prepared_commit()), std::nullopt);
  EXPECT_TRUE(ok(Peer::protected_piece_digests(*branch)).empty());
  EXPECT_FALSE(ok(branch->resident_piece_digests()).contains(page_digest(1)));
  EXPECT_FALSE(piece_stored(page_digest(1)));
  EXPECT_EQ(branch->abort_prepared(txn("t1"), {}), false);
}

// The abort and the deletion of its piece are one group: a process that
// dies before it lands reopens with the prepared commit and its piece (and
// the open then discards both), one that dies after reopens with neither.
TEST_F(PreparedCommitTest, AnAbortInterruptedBeforeOrAfterItsGroupLeavesNoPieceBehind) {
  for (const bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "after the group" : "before the group");
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = fresh_branch();
    EXPECT_EQ(branch->append_commit(rollback("t0", 1, {{0, 1}})), true);
    EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 2}})), true);
    // With `landed` true the group reaches the store and the call still reports a failure, so the
    // caller sees the same error in both cases and only the store tells them apart.
    journal_->fail_next(ErrorKind::StorageUnavailable, "power cut", landed);
    EXPECT_FALSE(branch->abort_prepared(txn("t1"), {}).has_value());
    // Dropped without `close`, as when a process dies. The next open has only the store to go by.
    branch.reset();

    EXPECT_EQ(piece_stored(page_digest(2)), !landed);
    journal_->clear();
    branch = open_ok(options(64, SqliteEngineProfile::RollbackV1));
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(ok(branch->prepared_commit()), std::nullopt);
    EXPECT_FALSE(piece_stored(page_digest(2)));
    EXPECT_EQ(ok(branch->resident_piece_digests()), (std::set<Digest>{page_digest(1)}));
    // Page 0 was written by both transactions. Reading back the bytes of "t0" shows that
    // discarding "t1" left the committed version alone.
    EXPECT_EQ(ok(branch->read_piece(0)), page(1));
    EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
  }
}

TEST_F(PreparedCommitTest, RefusalsOfTheTwoPhaseCommitWriteNothing) {
  auto branch = fresh_branch(2);
  EXPECT_EQ(branch->append_commit(rollback("done", 1, {{0, 1}})), true);
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 2}})), true);
  journal_->clear();
  // This is a well-formed name of one of the branch's own records. Accepting it as an auxiliary
  // would let a promote or an abort delete the clock.
  const std::vector<LocalName> outside{name("branch/clock")};

  struct Row {
    const char* what;
    std::function<Result<void>()> call;
    ErrorKind kind;
    std::string message;
  };
  // The calls return different value types. Dropping the value and keeping the error lets them
  // share one `Result<void>` signature in the table.
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Row rows[] = {
      {"prepare of another transaction",
       [&] {
         return drop(branch->prepare_commit(rollback("t2", 1, {{0, 3}})));
       },
       ErrorKind::ContractViolation, "another transaction is already prepared"},
      {"prepare of a transaction in the outbox",
       [&] {
         // "done" is also not the prepared transaction, so two refusals could apply. The collision
         // with the outbox is the one reported.
         return drop(branch->prepare_commit(rollback("done", 1, {{0, 3}})));
       },
       ErrorKind::IdentityCollision, "identity collision: done"},
      {"prepare of a page of the wrong size",
       [&] {
         // Uses the identity already prepared, so the request gets past the checks on identity and
         // fails on its one-byte page.
         return drop(branch->prepare_commit(CommitRequest{
             txn("t1"), CaptureProfile::Rollback, recipe("t1"), {{0, Bytes(1, 0)}}, 1}));
       },
       ErrorKind::ContractViolation, "after-image piece has the wrong size"},
      {"prepare over budget",
       [&] {
         // The live page 1 and the new pages 3 and 4 make 3 * 65536 = 196608 bytes. Page 2 is not
         // counted, since this request would replace the commit that reads it.
         return drop(branch->prepare_commit(rollback("t1", 2, {{0, 3}, {1, 4}})));
       },
       ErrorKind::WriteCapacityExceeded,
       "unpublished pieces require 196608 bytes, above budget 131072"},
      {"promote of another transaction",
       [&] { return drop(branch->promote_prepared(txn("t2"), {})); }, ErrorKind::ContractViolation,
       "no matching prepared transaction exists"},
      {"promote deleting outside vfs",
       [&] { return drop(branch->promote_prepared(txn("t1"), outside)); },
       ErrorKind::ContractViolation, "auxiliary access is restricted to the vfs namespace"},
      {"abort deleting outside vfs",
       [&] { return drop(branch->abort_prepared(txn("t1"), outside)); },
       ErrorKind::ContractViolation, "auxiliary access is restricted to the vfs namespace"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(row.call(), row.kind, row.message);
  }
  // No group was even attempted, so each refusal came before the store was touched, and "t1" is
  // still there to be promoted or aborted.
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->prepared_commit())->transaction_id(), txn("t1"));
  EXPECT_EQ(stored_clock(), (BranchClock{1, 1}));
}

TEST_F(PreparedCommitTest, AGrowthAcrossTheLockPageMustBringItsOwnImageToBePrepared) {
  // 16384 pieces of 65536 bytes end at 1 GiB, where SQLite keeps its lock-byte page. Growing to
  // 16386 pieces adds index 16384, the lock page, and index 16385. SQLite never writes the former,
  // yet leaving it out is refused.
  seeder().branch(revision('r'), std::vector<Digest>(16'384, page_digest(1)), 0, 0, {}, {});
  seeder().group({Seeder::identity("client-a", SqliteEngineProfile::RollbackV1)});
  auto branch = open_ok(options(64, SqliteEngineProfile::RollbackV1));
  TDB_ASSERT_ERROR(branch->prepare_commit(rollback("t1", 16'386, {{16'385, 2}})),
                   ErrorKind::ContractViolation, "every newly grown piece requires an after image");
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 16'386, {{16'384, 3}, {16'385, 2}})), true);
}

TEST_F(PreparedCommitTest, ReceiptsWithoutTheirStateAreReportedAndMemoryStays) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 1, {{0, 1}})), true);
  // The store now answers that each group was applied earlier. The branch has to find the matching
  // state before it believes this. Here it finds none, so it reports an integrity error and keeps
  // its memory as it was.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->prepare_commit(rollback("t1", 1, {{0, 2}})), ErrorKind::Integrity,
                   "prepare receipt has no visible transaction");
  TDB_ASSERT_ERROR(branch->promote_prepared(txn("t1"), {}), ErrorKind::Integrity,
                   "commit receipt has no visible outbox record");
  TDB_ASSERT_ERROR(branch->abort_prepared(txn("t1"), {}), ErrorKind::Integrity,
                   "abort receipt has no visible prepared transition");
  // Still the first version, with page 1: the failed replacement by page 2 did not reach memory,
  // nor did the promotion or the abort.
  EXPECT_EQ(ok(branch->prepared_commit())->after_images()[0].digest, page_digest(1));
  EXPECT_TRUE(ok(branch->pending_commits()).empty());
}

TEST_F(PreparedCommitTest, ACrashBetweenPrepareAndPromoteRollsTheTransactionBackAtOpen) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->append_commit(rollback("t0", 1, {{0, 1}})), true);
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 2, {{1, 2}})), true);
  // The process ends here: no promote, no abort.
  branch.reset();

  branch = open_ok(options(64, SqliteEngineProfile::RollbackV1));
  EXPECT_EQ(ok(branch->prepared_commit()), std::nullopt);
  // "t0" took sequence 0. The prepare took operation 0 and the discard at open took operation 1,
  // which gives {1, 2}.
  EXPECT_EQ(stored_clock(), (BranchClock{1, 2}));
  EXPECT_FALSE(stored(
      branch_state::transaction_record_name(branch_state::kPreparedPrefix, 1, txn("t1")).str()));
  EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), (std::set<Digest>{page_digest(1)}));

  // The capture prepares it anew after the restart.
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 2, {{1, 2}})), true);
  // The discarded attempt used up no sequence, so the second attempt gets the same number 1 and
  // the outbox has no gap.
  EXPECT_EQ(ok(branch->promote_prepared(txn("t1"), {})).sequence(), 1u);
}

TEST_F(PreparedCommitTest, AnOpenRefusedOverBudgetKeepsThePreparedCommitForTheNext) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->append_commit(rollback("t0", 2, {{0, 1}, {1, 2}})), true);
  EXPECT_EQ(branch->prepare_commit(rollback("t1", 2, {{1, 3}})), true);
  branch.reset();

  const auto before = store_contents();
  journal_->clear();
  // The 131072 bytes are the two pages of "t0". The prepared page 3 is left out of the sum, as the
  // open is going to discard it, but even without it two pieces exceed a budget of one.
  TDB_ASSERT_ERROR(open(options(1, SqliteEngineProfile::RollbackV1)), ErrorKind::BudgetRefused,
                   "unpublished pieces require 131072 bytes, above budget 65536");
  EXPECT_TRUE(journal_->applied_group_ids().empty());
  EXPECT_EQ(store_contents(), before) << "the discard waits for every check";

  branch = open_ok(options(64, SqliteEngineProfile::RollbackV1));
  EXPECT_EQ(ok(branch->prepared_commit()), std::nullopt);
  EXPECT_FALSE(stored(prepared_line("delete", 0, "t1").substr(7)));
}

TEST_F(PreparedCommitTest, TheDiscardAtOpenIsOneMaintenanceGroupWrittenOnce) {
  // The operation counter is seeded at 4, so the discard must be `branch-op-4` and leave the
  // counter at 5.
  seeder().branch(std::nullopt, {}, 0, 4, {}, {1});
  seed_rollback_identity();
  seeder().group({prepared_record(rollback_commit(0, "t1", 0, 1, 1))});

  auto first = open(options(64, SqliteEngineProfile::RollbackV1));
  TDB_ASSERT_OK(first);
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(last_group().group_id, "branch-op-4");
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{prepared_line("delete", 0, "t1"), piece_line("delete", 1), "put branch/clock"}))
      << "the prepared commit's piece goes with its record";
  EXPECT_EQ(stored_clock(), (BranchClock{0, 5}));
  TDB_ASSERT_OK((*first)->close());

  journal_->clear();
  // The second open finds no prepared record, so it has nothing to discard and uses no operation
  // number.
  TDB_ASSERT_OK(open(options(64, SqliteEngineProfile::RollbackV1)));
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(PreparedCommitTest, APreparedRecordThatDoesNotFitTheBranchRefusesTheOpen) {
  const LocalCommit outboxed = page_commit(0, "t0", 0, 1, {{0, 1}});
  struct Row {
    const char* what;
    std::vector<LocalOperation> records;
    ErrorKind kind;
    std::string message;
  };
  // The seeded branch has one commit, so its next sequence is 1 and its image has one page. A
  // fitting record therefore has sequence 1 and previous size 1, and the rows below each depart
  // from `good` in one respect.
  const LocalCommit good = rollback_commit(1, "t1", 1, 1, 2);
  Row rows[] = {
      {"two prepared records",
       {prepared_record(good), prepared_record(rollback_commit(1, "t2", 1, 1, 2))},
       ErrorKind::Integrity,
       "more than one prepared transaction exists"},
      {"sequence behind the clock",
       {prepared_record(rollback_commit(0, "t1", 1, 1, 2))},
       ErrorKind::Integrity,
       "prepared record disagrees with branch state"},
      {"previous count of another image",
       {prepared_record(rollback_commit(1, "t1", 0, 1, 2))},
       ErrorKind::Integrity,
       "prepared record disagrees with branch state"},
      {"name of another transaction",
       {LocalOperation::put(
           branch_state::transaction_record_name(branch_state::kPreparedPrefix, 1, txn("t9")),
           commit::encode_local_commit(good).value())},
       ErrorKind::Integrity,
       "prepared record disagrees with branch state"},
      {"name that does not parse",
       {LocalOperation::put(name("branch/prepared/1.json"),
                            commit::encode_local_commit(good).value())},
       ErrorKind::Integrity,
       "invalid wire record: invalid prepared record name: branch/prepared/1.json"},
      {"record that does not decode",
       {LocalOperation::put(branch_state::prepared_name(good), test::bytes_of("{}"))},
       ErrorKind::Integrity,
       branch_state::prepared_name(good).str() +
           ": invalid wire record: local commit has an invalid object shape"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    seeder().branch(std::nullopt, {}, 1, 0, {outboxed}, {1, 2});
    // The records are moved out of the row, which is why the table is not const. Each row gets a
    // fresh store, so that records of an earlier row cannot cause the refusal.
    seeder().group(std::move(row.records));
    journal_->clear();
    TDB_ASSERT_ERROR(open(), row.kind, row.message);
    // A refused open discards nothing: the record that does not fit stays in the store as it was
    // found.
    EXPECT_TRUE(journal_->applied_group_ids().empty());
  }
}

TEST_F(PreparedCommitTest, ADiscardAtOpenTheStoreAlreadyHoldsIsRefused) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {1});
  seed_rollback_identity();
  seeder().group({prepared_record(rollback_commit(0, "t1", 0, 1, 1))});
  // The open is told that its discard was already applied, although it has just read the prepared
  // record. The two contradict each other, so it fails instead of continuing.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(open(options(64, SqliteEngineProfile::RollbackV1)), ErrorKind::Integrity,
                   "prepared recovery receipt has no visible state");
}

TEST_F(PreparedCommitTest, EveryTwoPhaseOperationRefusesAClosedBranch) {
  auto branch = fresh_branch();
  TDB_ASSERT_OK(branch->close());
  const char* closed = "local branch is closed";
  TDB_ASSERT_ERROR(branch->prepare_commit(rollback("t1", 1, {{0, 1}})),
                   ErrorKind::StorageUnavailable, closed);
  // Nothing is prepared, so an open branch would refuse this promotion as a contract violation and
  // answer the abort below with false. Getting the closed error from both shows that the closed
  // check comes first.
  TDB_ASSERT_ERROR(branch->promote_prepared(txn("t1"), {}), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->abort_prepared(txn("t1"), {}), ErrorKind::StorageUnavailable, closed);
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
