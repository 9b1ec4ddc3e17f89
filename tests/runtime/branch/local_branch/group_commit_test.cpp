// The rules every branch write shares: byte figures of piece counts, the
// maintenance clock, same intent, poisoning after a failed commit, the
// already-applied receipt, closing, and the status report.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "local_branch_fixture.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using local_branch::next_maintenance_clock;
using local_branch::piece_bytes;
using local_branch::same_intent;

// Checks the small helpers behind branch writes, then how a branch behaves when a write does not
// end normally. The plain tests call the helpers directly with values at and around their limits.
// The fixture tests seed a store, open a branch and have the journal in between fail a group, lose
// its reply or answer that it was already applied. A change shows in the branch's memory only once
// the store reports it applied, so the tests look at memory, the stored records and the recorded
// groups separately, and reopen the branch where only the store can tell what happened.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PieceBytes, ConvertsOnlyBelowTwoToTheFortyEight) {
  struct Row {
    // An empty bytes field means the count must be refused. The last accepted count, 2^48 - 1, and
    // the first refused one, 2^48, stand side by side, so a limit that is off by one fails a row.
    std::uint64_t count;
    std::optional<std::uint64_t> bytes;
  };
  const Row rows[] = {
      {0, 0},
      {1, kPiece},
      {(std::uint64_t{1} << 48) - 1, ((std::uint64_t{1} << 48) - 1) * kPiece},
      {std::uint64_t{1} << 48, std::nullopt},
      {kMax, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    if (row.bytes) {
      EXPECT_EQ(piece_bytes(row.count), *row.bytes);
    } else {
      TDB_ASSERT_ERROR(piece_bytes(row.count), ErrorKind::InternalFailure,
                       "local piece bytes overflowed");
    }
  }
}

TEST(MaintenanceClock, NamesTheGroupAfterTheOperationNumberAndStopsShortOfTheLimit) {
  // The group takes the number before the step and the clock the number after it: operation 0
  // gives branch-op-0 and leaves 1. The commit sequence, 7, passes through untouched because
  // maintenance makes no commit.
  auto first = next_maintenance_clock({7, 0});
  TDB_ASSERT_OK(first);
  EXPECT_EQ(first->group.text(), "branch-op-0");
  EXPECT_EQ(first->clock, (BranchClock{7, 1}));

  // The last step leaves the counter one below the wire limit, where an
  // open still accepts it.
  auto last = next_maintenance_clock({0, local_branch::kCounterLimit - 2});
  TDB_ASSERT_OK(last);
  // The number in the name is kCounterLimit - 2, which puts the limit itself at
  // 9223372036854775807, or 2^63 - 1.
  EXPECT_EQ(last->group.text(), "branch-op-9223372036854775805");
  EXPECT_EQ(last->clock.next_operation, local_branch::kCounterLimit - 1);

  // The first value would step onto the limit and the second is already there. The third would
  // wrap to 0 if it were incremented before being checked, and so slip under a test made on the
  // sum.
  for (const std::uint64_t operation :
       {local_branch::kCounterLimit - 1, local_branch::kCounterLimit, kMax}) {
    SCOPED_TRACE(operation);
    TDB_ASSERT_ERROR(next_maintenance_clock({0, operation}), ErrorKind::InternalFailure,
                     "branch operation clock overflowed");
  }
}

TEST(SameIntent, ComparesProfileRecipePieceCountAndImagesButNotPosition) {
  // The stored commit has sequence 4, but same_intent is given no sequence to compare it with. A
  // request repeated later can therefore be matched to its commit wherever that commit sits in the
  // outbox.
  const LocalCommit stored = page_commit(4, "t1", 2, 3, {{0, 1}, {2, 2}});
  const std::vector<AfterImage> images(stored.after_images().begin(), stored.after_images().end());
  const Recipe same_recipe = recipe("t1");
  // Both recipes carry the id t1, so the row that uses this one differs in its statements alone.
  const Recipe other_recipe = *Recipe::create("t1", {{"DELETE FROM t", {}}});

  struct Row {
    const char* what;
    CaptureProfile profile;
    // Points at one of the two recipes above, which must outlive the rows.
    const Recipe* recipe;
    std::uint64_t piece_count;
    std::vector<AfterImage> images;
    bool same;
  };
  // Every row after the first changes a single part of the identical request, so a false result
  // can be traced to that part. The last two rows keep the first image and alter only the second:
  // its index from 2 to 1, or its digest to that of page 9.
  const Row rows[] = {
      {"identical", CaptureProfile::Wal, &same_recipe, 3, images, true},
      {"other profile", CaptureProfile::Rollback, &same_recipe, 3, images, false},
      {"other recipe", CaptureProfile::Wal, &other_recipe, 3, images, false},
      {"other piece count", CaptureProfile::Wal, &same_recipe, 4, images, false},
      {"fewer images", CaptureProfile::Wal, &same_recipe, 3, {images[0]}, false},
      {"other index",
       CaptureProfile::Wal,
       &same_recipe,
       3,
       {images[0], {1, images[1].digest}},
       false},
      {"other digest",
       CaptureProfile::Wal,
       &same_recipe,
       3,
       {images[0], {2, page_digest(9)}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(same_intent(stored, row.profile, *row.recipe, row.piece_count, row.images), row.same);
  }
}

TEST(BranchErrors, CodecFailuresKeepTheCodecTextUnderTheChosenKind) {
  const WireError error = WireError::invalid_record("branch clock format is unsupported");
  // The same codec error passes through all three wrappers. The caller picks the kind by whose
  // fault the bad record is: the request's, the program's own or the stored data's.
  EXPECT_EQ(local_branch::contract_wire(error).kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(local_branch::internal_wire(error).kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(local_branch::integrity_wire(error).kind(), ErrorKind::Integrity);
  EXPECT_EQ(local_branch::integrity_wire(error).message(), error.message());

  // A record that is missing while a branch's metadata is read means damaged state, so Missing
  // becomes Integrity and the record's name is dropped from the text. Other kinds, such as an
  // unavailable store, pass through unchanged, because they say nothing about the records.
  EXPECT_EQ(local_branch::metadata_missing({ErrorKind::Missing, "local value is missing: x"}),
            TessoraDbRuntimeError(ErrorKind::Integrity, "branch metadata is incomplete"));
  const TessoraDbRuntimeError other(ErrorKind::StorageUnavailable, "disk gone");
  EXPECT_EQ(local_branch::metadata_missing(other), other);

  EXPECT_EQ(local_branch::optional_identity(std::nullopt), "none");
  EXPECT_EQ(local_branch::optional_identity(revision('a')), revision('a').text());
}

class GroupCommitTest : public MemoryBranchTest {};

TEST_F(GroupCommitTest, AFailedCommitRefusesEveryWriteUntilReopenedWhileReadsGoOn) {
  seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {});
  auto branch = open_ok();
  // Only the next group fails, and it does not land. The refusals that follow therefore come from
  // the branch and not from the store.
  journal_->fail_next(ErrorKind::StorageFull, "local storage is full");

  // The first caller gets the store's own error. Later writers get the ambiguity error, because
  // the branch can't tell from a failed commit whether its group landed.
  TDB_ASSERT_ERROR(Peer::store_auxiliary(*branch, name("vfs/a"), test::bytes_of("x")),
                   ErrorKind::StorageFull, "local storage is full");

  const char* ambiguous = "ambiguous local commit requires close and reopen";
  TDB_ASSERT_ERROR(Peer::store_auxiliary(*branch, name("vfs/a"), test::bytes_of("x")),
                   ErrorKind::StorageUnavailable, ambiguous);
  // Filling the cache writes a group too, so it is refused like the others even though it changes
  // no user data.
  TDB_ASSERT_ERROR(branch->cache_base_piece(0, page(1)), ErrorKind::StorageUnavailable, ambiguous);
  TDB_ASSERT_ERROR(branch->select_read_only_base(revision('s'), {}), ErrorKind::StorageUnavailable,
                   ambiguous);
  EXPECT_EQ(journal_->groups.size(), 1u) << "refused writes never reach the store";

  // Reads and status still answer from memory.
  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('r')));
  TDB_ASSERT_OK(branch->status());
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/a")), false);

  TDB_ASSERT_OK(branch->close());
  branch = open_ok();
  // Reopening reads the stored state again and lifts the refusal. The result is true, not false,
  // because vfs/a was never stored; an equal stored value would have been skipped.
  EXPECT_EQ(Peer::store_auxiliary(*branch, name("vfs/a"), test::bytes_of("x")), true);
}

TEST_F(GroupCommitTest, AGroupThatLandedBeforeItsErrorIsRecognisedAfterReopen) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  auto branch = open_ok();
  // The last argument makes the group land before the error is reported, so the store and the
  // branch's memory now disagree.
  journal_->fail_next(ErrorKind::StorageUnavailable, "lost reply", true);
  TDB_ASSERT_ERROR(branch->install_base(revision('r'), page_digests({1})),
                   ErrorKind::StorageUnavailable, "lost reply");
  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>()) << "memory waits for applied";

  TDB_ASSERT_OK(branch->close());
  branch = open_ok();
  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('r')));
  // A caller that lost the reply can simply repeat the call. The reopened branch finds r with the
  // same pieces and answers false without writing.
  EXPECT_EQ(branch->install_base(revision('r'), page_digests({1})), false);
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(GroupCommitTest, AGroupAlreadyInTheStoreFailsWithItsReceiptAndChangesNothing) {
  // The store holds this very group from an earlier life of the branch, while
  // the records it wrote are gone: the repeated write cannot be taken as done.
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  // These must be the very operations, in the same order, that install_base will build from a
  // clock at operation 0. With any difference the store would see other changes under a known
  // name, which is a different error.
  const std::vector<LocalOperation> install{Seeder::base(revision('r'), page_digests({1})),
                                            Seeder::clock(0, 1)};
  ASSERT_EQ(store_->commit(test::group_id("branch-op-0"), install), true);
  // Puts the records back to an empty base and operation 0 while the store still remembers
  // branch-op-0. The branch opened next looks pristine and builds that same group again.
  seeder().group({Seeder::base(std::nullopt, {}), Seeder::clock(0, 0)});

  auto branch = open_ok();
  // Returning true here would claim an installation that no stored record shows, so the receipt
  // becomes an integrity error.
  TDB_ASSERT_ERROR(branch->install_base(revision('r'), page_digests({1})), ErrorKind::Integrity,
                   "base installation receipt has no visible transition");
  EXPECT_EQ(last_group().outcome, test::RecordedGroup::Outcome::AlreadyApplied);
  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>());
  // The failed call must leave memory as it was: no base, no pieces, still pristine.
  EXPECT_EQ(branch->pristine(), true);
  EXPECT_EQ(branch->current_piece_count(), 0u);
}

// Every operation that writes reports a group the store already holds with
// its own receipt message. The store double answers "already applied" here;
// the test above shows the store itself doing so.
TEST_F(GroupCommitTest, EveryOperationNamesItsOwnReceipt) {
  struct Row {
    const char* message;
    std::function<Result<bool>(LocalBranch&)> write;
  };
  // Each write has to get as far as the store, because one with nothing to change returns false
  // without a group. So vfs/new is absent, vfs/old is present, page 2 is in the base but not
  // resident, and s is not the current base.
  const Row rows[] = {
      {"auxiliary write receipt has no visible state",
       [](LocalBranch& b) {
         return Peer::store_auxiliary(b, name("vfs/new"), test::bytes_of("v"));
       }},
      {"auxiliary delete receipt has no visible state",
       [](LocalBranch& b) {
         const std::vector<LocalName> names{name("vfs/old")};
         return b.delete_auxiliary(names);
       }},
      {"piece-cache receipt has no visible state",
       [](LocalBranch& b) { return b.cache_base_piece(1, page(2)); }},
      {"read-only base selection has no visible transition",
       [](LocalBranch& b) { return b.select_read_only_base(revision('s'), page_digests({3})); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // Each row starts from a new store, since the probe at the end of a row really writes and uses
    // up operation 5.
    store_ = std::make_shared<MemoryLocalStorage>();
    seeder().branch(revision('r'), page_digests({1, 2}), 0, 5, {}, {1});
    seeder().group({Seeder::put("vfs/old", test::bytes_of("o"))});
    auto branch = open_ok();
    // Taken before the call and compared as a whole afterwards, so a change to any reported figure
    // shows up, not just to those a row is about.
    const auto status_before = branch->status();
    const auto resident_before = branch->resident_piece_digests();

    journal_->report_already_applied = true;
    TDB_ASSERT_ERROR(row.write(*branch), ErrorKind::Integrity, row.message);
    EXPECT_EQ(branch->status(), status_before);
    EXPECT_EQ(branch->resident_piece_digests(), resident_before);
    // This matters most for the delete and for the read-only selection, which drops auxiliaries as
    // well: neither may forget vfs/old before its group is applied.
    EXPECT_EQ(branch->auxiliary_exists(name("vfs/old")), true);
    EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('r')));
    // The clock did not move: the next group still carries operation 5.
    journal_->report_already_applied = false;
    // Unlike a failed commit, an already-applied answer leaves the branch open to writes, because
    // the outcome is known. The probe can land as branch-op-5 because the journal answered for the
    // earlier group without passing it on to the store.
    EXPECT_EQ(Peer::store_auxiliary(*branch, name("vfs/probe"), test::bytes_of("p")), true);
    EXPECT_EQ(last_group().group_id, "branch-op-5");
  }
}

TEST_F(GroupCommitTest, AClockOneBelowTheWireLimitIsNeverStepped) {
  constexpr std::uint64_t kLast = local_branch::kCounterLimit - 1;
  // Both counters stand on the last value an open accepts, so a step of either would reach the
  // limit.
  seeder().branch(std::nullopt, {}, kLast, kLast, {}, {});
  auto branch = open_ok();
  // Maintenance steps the operation counter and an append steps the commit counter, each with its
  // own message. Both calls are otherwise valid, which leaves the counter as the only reason to
  // refuse.
  TDB_ASSERT_ERROR(branch->install_base(revision('r'), {}), ErrorKind::InternalFailure,
                   "branch operation clock overflowed");
  CommitRequest request{*TransactionId::parse(std::string_view("t1")),
                        CaptureProfile::Wal,
                        recipe("t1"),
                        {{0, page(1)}},
                        1};
  TDB_ASSERT_ERROR(branch->append_commit(std::move(request)), ErrorKind::InternalFailure,
                   "branch commit clock overflowed");
  EXPECT_TRUE(journal_->groups.empty());
  // Whether a branch is pristine does not depend on its counters: with both near the limit it
  // still is, as it has no base and no commits.
  EXPECT_EQ(ok(branch->pristine()), true);
}

TEST_F(GroupCommitTest, AMaintenanceGroupTheStoreHoldsWithOtherChangesBlamesTheClock) {
  // The clock was put back after "branch-op-3" was applied: the next
  // maintenance change presents that name again with other changes.
  seeder().branch(std::nullopt, {}, 0, 3, {}, {});
  auto branch = open_ok();
  EXPECT_EQ(Peer::store_auxiliary(*branch, name("vfs/a"), test::bytes_of("a")), true);
  ASSERT_EQ(last_group().group_id, "branch-op-3");
  TDB_ASSERT_OK(branch->close());
  // Only the clock record goes back to 3. The store keeps vfs/a and its memory of branch-op-3, as
  // it would if an older copy of that one record had been restored.
  seeder().group({Seeder::clock(0, 3)});

  auto reopened = open_ok();
  // The name is known but the changes differ, so this can't pass for a repeat of the earlier
  // write. The message names the record and the number to look at, since the new value for vfs/b
  // is not at fault.
  TDB_ASSERT_ERROR(Peer::store_auxiliary(*reopened, name("vfs/b"), test::bytes_of("b")),
                   ErrorKind::Integrity,
                   "branch/clock: next_operation 3 is behind the store, which holds other changes "
                   "as branch-op-3");
  EXPECT_FALSE(stored("vfs/b"));
}

TEST_F(GroupCommitTest, AClosedBranchRefusesEveryOperationAndClosesItsStoreOnce) {
  seeder().branch(revision('r'), page_digests({1}), 0, 0, {}, {1});
  auto branch = open_ok();
  TDB_ASSERT_OK(branch->close());
  // A second close succeeds and does nothing, so an owner may close without tracking whether that
  // was done before.
  TDB_ASSERT_OK(branch->close());
  EXPECT_EQ(journal_->closes, 1u);

  // The calls below include some that an open branch answers from memory alone, such as the base
  // revision and the piece count. They must check for closing as well, or a caller would go on
  // reading state that the branch no longer keeps current.
  const char* closed = "local branch is closed";
  TDB_ASSERT_ERROR(branch->client_id(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->engine_profile(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->encryption_key(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->base_revision(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->shared_base_piece_digests(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->current_piece_count(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->current_piece_digests(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(Peer::manifest_counters(*branch), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->pending_commits(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->prepared_commit(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->pristine(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->status(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->read_piece(0), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->read_manifest_piece(0, page_digest(1)), ErrorKind::StorageUnavailable,
                   closed);
  TDB_ASSERT_ERROR(Peer::read_digest(*branch, page_digest(1)), ErrorKind::StorageUnavailable,
                   closed);
  // Page 1 is resident, so on an open branch this read would find its piece; here the closed check
  // has to come first.
  TDB_ASSERT_ERROR(branch->read_resident_digest(page_digest(1)), ErrorKind::StorageUnavailable,
                   closed);
  TDB_ASSERT_ERROR(Peer::read_immutable_digest(*branch, page_digest(1)),
                   ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->resident_piece_digests(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(Peer::protected_piece_digests(*branch), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->cache_base_pieces({}, false), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->cache_base_piece(0, page(1)), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(Peer::read_auxiliary(*branch, name("vfs/a")), ErrorKind::StorageUnavailable,
                   closed);
  TDB_ASSERT_ERROR(branch->auxiliary_exists(name("vfs/a")), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(Peer::store_auxiliary(*branch, name("vfs/a"), {}), ErrorKind::StorageUnavailable,
                   closed);
  // An open branch answers an empty map with a contract violation. Getting the closed error
  // instead shows that the state is checked before the arguments.
  TDB_ASSERT_ERROR(Peer::store_auxiliaries(*branch, {}), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->delete_auxiliary({}), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->install_base(revision('r'), {}), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->select_read_only_base(revision('r'), {}), ErrorKind::StorageUnavailable,
                   closed);

  // Clearing the WAL view is the capture's last word and works regardless.
  branch->set_wal_view(std::nullopt);
  EXPECT_TRUE(journal_->groups.empty());
  // The refusals come before any store access, reads included, since the store has already been
  // closed.
  EXPECT_EQ(journal_->reads, 0u);
}

TEST_F(GroupCommitTest, DroppingAnOpenBranchClosesItsStore) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  { auto branch = open_ok(); }
  // The branch's destructor did this: the inner scope ends without a call to close, and the store
  // must not be left open.
  EXPECT_EQ(journal_->closes, 1u);
}

TEST_F(GroupCommitTest, StatusReportsExactByteFigures) {
  // Writes page 7 at index 2, one past the two pages of the base, so the image grows from two
  // pieces to three.
  const LocalCommit commit = page_commit(3, "t1", 2, 3, {{2, 7}});
  seeder().branch(revision('r'), page_digests({1, 2}), 4, 9, {commit}, {1, 7});
  auto branch = open_ok(options(10, SqliteEngineProfile::WalExclusiveV1));

  auto status = branch->status();
  TDB_ASSERT_OK(status);
  EXPECT_EQ(status->base_revision, std::optional<Digest>(revision('r')));
  EXPECT_EQ(status->piece_count, 3u);
  EXPECT_EQ(status->pending_commits, 1u);
  // Resident are page 1 from the base and page 7 from the commit. Only page 7 is protected,
  // because it exists nowhere but here until it is published, while page 1 can be fetched again.
  EXPECT_EQ(status->resident_piece_bytes, 2 * kPiece);
  EXPECT_EQ(status->protected_piece_bytes, 1 * kPiece);
  EXPECT_EQ(status->local_budget_bytes, 10 * kPiece);
  EXPECT_EQ(status->frozen_identifier, std::nullopt);
  EXPECT_EQ(status->rebase_phase, std::nullopt);
  EXPECT_EQ(status->replay_queue_length, 0u);
  EXPECT_TRUE(status->quarantines.empty());
  EXPECT_EQ(status->quarantine_tombstone_count, 0u);
  // The limit is reported even when there are no quarantines to show.
  EXPECT_EQ(status->quarantine_diagnostic_limit, 100u);
  EXPECT_EQ(status->engine_profile, SqliteEngineProfile::WalExclusiveV1);
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
