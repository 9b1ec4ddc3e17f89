// The sync prefix: freezing the oldest outbox commits for a publication,
// preparing the sync, acknowledging it as the new base, abandoning it, and
// the marker an interrupted publication leaves for the next open.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commit_request_fixture.hpp"
#include "runtime/branch/commit/frozen_prefix.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// A source that has no piece: the call succeeds with an empty optional instead of failing, so
// these tests can prepare a sync without supplying any bytes.
class NoPieces final : public PreparedPieceSource {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest&) override {
    return std::optional<std::vector<std::uint8_t>>();
  }
};

class SyncPrefixTest : public OutboxBranchTest {
 protected:
  // A durable staged rebase over the branch's base.
  static void stage_rebase(LocalBranch& branch, RebaseKind kind,
                           std::optional<Digest> sync_identifier) {
    // The revision w and the number 7 are what staged_winner() must hand back in the conflict
    // test. The sync identifier ties the rebase to a frozen prefix, or is empty when there is
    // none.
    const RebaseState state =
        rebase::make_rebase_state(kind, std::move(sync_identifier), revision('r'), revision('w'), 7,
                                  {}, {}, txn("nonce-1"))
            .value();
    // The claim names no digests, but it is still made under the state's identifier before the
    // stage is finished.
    TDB_ASSERT_OK(branch.claim_rebase_piece_batch(state.identifier, {}));
    EXPECT_EQ(branch.finish_rebase_stage(state), true);
  }
};

TEST_F(SyncPrefixTest, NothingToPublishFreezesNothing) {
  auto branch = branch_with(0);
  // An empty outbox is not an error: the call succeeds with a null prefix, and preparing a sync
  // succeeds with an empty optional.
  EXPECT_EQ(ok(branch->freeze_prefix()), nullptr);
  EXPECT_EQ(ok(branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>())),
            std::nullopt);
  append(*branch, 0);
  journal_->clear();
  // An explicit count of zero gives the same null answer although a commit is pending, and leaves
  // no marker behind.
  EXPECT_EQ(ok(branch->freeze_prefix(0)), nullptr);
  EXPECT_TRUE(journal_->groups.empty());
  // A count beyond the single pending commit is refused, not cut down to what is there.
  TDB_ASSERT_ERROR(branch->freeze_prefix(2), ErrorKind::ContractViolation,
                   "prefix count is outside the pending outbox");
}

TEST_F(SyncPrefixTest, FreezingRecordsTheMarkerOnceAndAnswersTheSamePrefixAfterwards) {
  auto branch = branch_with(3);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  ASSERT_NE(frozen, nullptr);
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(last_group().group_id, "branch-op-0");
  // The marker and the clock go into the same group, so the operation number used for the group id
  // is spent together with the write it names.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put branch/sync/frozen.json", "put branch/clock"}));
  EXPECT_EQ(*stored("branch/sync/frozen.json"), commit::encode_frozen_prefix(*frozen).value());
  // Three commits give the first number. The second was 0 when the group id branch-op-0 was made
  // and is now 1.
  EXPECT_EQ(stored_clock(), (BranchClock{3, 1}));
  EXPECT_EQ(frozen->snapshot.commits, ok(branch->pending_commits()));
  EXPECT_EQ(frozen->snapshot.piece_digests, *ok(branch->current_piece_digests()));
  EXPECT_EQ(frozen->snapshot.base_revision, revision('r'));
  EXPECT_EQ(ok(branch->status()).frozen_identifier, frozen->identifier);

  // These compare the shared handles, so the branch must return the very object it froze. Asking
  // for 3 matches too, since that is the length of the frozen prefix.
  EXPECT_EQ(ok(branch->freeze_prefix()), frozen);
  EXPECT_EQ(ok(branch->freeze_prefix(3)), frozen);
  EXPECT_EQ(ok(branch->frozen_prefix()), frozen);
  EXPECT_EQ(journal_->groups.size(), 1u);
  // While a prefix is frozen, a count that differs from its length is refused even if the outbox
  // could supply it.
  TDB_ASSERT_ERROR(branch->freeze_prefix(2), ErrorKind::ContractViolation,
                   "another immutable sync prefix is already frozen");
  // The outbox goes on growing behind the frozen prefix.
  append(*branch, 3);
  // Without a count the frozen prefix is the answer, although it covers three commits and the
  // outbox now holds four.
  EXPECT_EQ(ok(branch->freeze_prefix()), frozen);
}

TEST_F(SyncPrefixTest, APartialPrefixCarriesTheImageOfItsOwnCommits) {
  auto branch = branch_with(2);
  // Commits that only grow the database leave every earlier image whole.
  EXPECT_EQ(branch->append_commit(request("g0", 3, {{2, 30}})), true);
  // The outbox holds t0, t1 and g0, and only the first two are frozen. The image therefore has two
  // pages, without the page 2 that g0 added.
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix(2));
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(frozen->snapshot.commits.size(), 2u);
  EXPECT_EQ(frozen->snapshot.piece_digests, page_digests({10, 11}));
  // Commits that rewrite its pages while it is frozen leave its pieces held.
  for (std::uint32_t k = 2; k < 5; ++k) {
    // t2 writes 12 to page 0, t3 writes 13 to page 1 and t4 writes 14 to page 0, so both frozen
    // pages are overwritten in the live image.
    EXPECT_EQ(branch->append_commit(request("t" + std::to_string(k), 3, {{k % 2, k + 10}})), true);
  }
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({14, 13, 30}));
  // Only the frozen prefix still needs pieces 10 and 11. Without it they would be released by the
  // commits above, as the next test shows.
  for (const Digest& digest : frozen->snapshot.piece_digests) {
    EXPECT_TRUE(ok(branch->read_resident_digest(digest)).has_value());
  }
}

// A shorter prefix frozen only after later commits rewrote its pages would
// need page versions those commits released: it is refused, and nothing is
// written.
TEST_F(SyncPrefixTest, APrefixEndingAtReleasedVersionsIsRefused) {
  auto branch = branch_with(5);
  // t2 replaced page 0 with 12 and nothing was frozen at the time, so piece 10 is gone. A prefix
  // of two commits would end at pages 10 and 11.
  EXPECT_FALSE(piece_stored(page_digest(10)));
  TDB_ASSERT_ERROR(branch->freeze_prefix(2), ErrorKind::ContractViolation,
                   "a prefix of 2 commits ends at page versions later commits released");
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->frozen_prefix()), nullptr);
  // The full prefix ends at the current image, whose pieces are still held, and the refusal before
  // it left nothing in the way.
  EXPECT_NE(ok(branch->freeze_prefix()), nullptr) << "the whole outbox can always be frozen";
}

TEST_F(SyncPrefixTest, AcknowledgingMakesTheRevisionTheBaseWithoutChangingTheLiveImage) {
  auto branch = branch_with(2);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix(2));
  append(*branch, 2);  // made after freezing; stays pending
  append(*branch, 3);
  // The live image and the pending commits are captured before the acknowledgement, so that the
  // checks below compare against the state it must preserve.
  const auto live = *ok(branch->current_piece_digests());
  const auto pending = ok(branch->pending_commits());
  // The first two commits are the frozen ones; what follows them, t2 and t3, must survive
  // unchanged.
  const std::vector<LocalCommit> later(pending.begin() + 2, pending.end());
  journal_->clear();

  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('p')), true);
  ASSERT_EQ(journal_->groups.size(), 1u);
  // The group is named after the published revision and not after an operation number, which is
  // why the clock is absent from its lines.
  EXPECT_EQ(last_group().group_id, "publish-" + std::string(revision('p').text()));
  // outbox_line() gives a line that begins with "put"; replacing those three characters turns it
  // into the matching delete. The new base, the removal of the published commits and the removal
  // of the marker all go in one group.
  EXPECT_EQ(
      last_group().operation_lines(),
      (Lines{"put branch/base", outbox_line(0, "t0").replace(0, 3, "delete"),
             outbox_line(1, "t1").replace(0, 3, "delete"), "delete branch/sync/frozen.json"}));
  // The stored base is the image at the end of the prefix, 10 and 11, and not the live image,
  // which t2 and t3 have already moved to 12 and 13.
  EXPECT_EQ(*stored("branch/base"),
            branch_state::base_bytes(revision('p'), page_digests({10, 11})));
  EXPECT_EQ(stored_clock(), (BranchClock{4, 1})) << "the clock does not move";

  EXPECT_EQ(ok(branch->base_revision()), revision('p'));
  EXPECT_EQ(*ok(branch->shared_base_piece_digests()), page_digests({10, 11}));
  EXPECT_EQ(ok(branch->pending_commits()), later);
  EXPECT_EQ(*ok(branch->current_piece_digests()), live);
  EXPECT_EQ(ok(branch->frozen_prefix()), nullptr);
  // Protection covers what differs from the base. Pages 10 and 11 are now the base itself, so only
  // 12 and 13 remain.
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(12), page_digest(13)}))
      << "published pieces are no longer protected";

  journal_->clear();
  // Repeating the acknowledgement with the revision that is already the base answers false and
  // writes nothing. Another revision has no such match, and with the marker gone it is an error.
  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('p')), false);
  EXPECT_TRUE(journal_->groups.empty());
  TDB_ASSERT_ERROR(branch->acknowledge_frozen_prefix(*frozen, revision('q')),
                   ErrorKind::ContractViolation, "no immutable sync prefix is frozen");

  // The later commits keep their records and sequences across a reopen.
  TDB_ASSERT_OK(branch->close());
  branch = open_ok();
  EXPECT_EQ(ok(branch->pending_commits()), later);
  EXPECT_EQ(*ok(branch->current_piece_digests()), live);
}

TEST_F(SyncPrefixTest, AnotherJobIsRefusedAndNothingChanges) {
  auto branch = branch_with(2);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  FrozenPrefix other = *frozen;
  // Everything but the identifier is left equal, so the refusal can only come from comparing
  // identities.
  other.identifier = revision('z');
  journal_->clear();
  TDB_ASSERT_ERROR(branch->acknowledge_frozen_prefix(other, revision('p')),
                   ErrorKind::ContractViolation, "sync job identity disagrees with frozen prefix");
  TDB_ASSERT_ERROR(branch->abandon_frozen_prefix(revision('z')), ErrorKind::ContractViolation,
                   "sync job identity disagrees with frozen prefix");
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->frozen_prefix()), frozen);
}

TEST_F(SyncPrefixTest, AbandoningDropsTheMarkerAndKeepsTheOutbox) {
  auto branch = branch_with(2);
  // With nothing frozen, abandoning answers false and does not check the identifier it was given.
  EXPECT_EQ(branch->abandon_frozen_prefix(revision('z')), false) << "nothing frozen";
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  journal_->clear();
  EXPECT_EQ(branch->abandon_frozen_prefix(frozen->identifier), true);
  // Freezing spent operation 0, so this group takes number 1 and the clock moves on to 2. The two
  // commits stay counted.
  EXPECT_EQ(last_group().group_id, "branch-op-1");
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"delete branch/sync/frozen.json", "put branch/clock"}));
  EXPECT_EQ(stored_clock(), (BranchClock{2, 2}));
  EXPECT_FALSE(stored("branch/sync/frozen.json"));
  EXPECT_EQ(ok(branch->frozen_prefix()), nullptr);
  EXPECT_EQ(ok(branch->pending_commits()).size(), 2u);
  // A new freeze makes the same job again.
  EXPECT_EQ(ok(branch->freeze_prefix())->identifier, frozen->identifier);
}

TEST_F(SyncPrefixTest, PreparingASyncHandsOutThePlanOfTheFrozenPrefix) {
  auto branch = branch_with(2);
  // No prefix was frozen beforehand: preparing the sync freezes the outbox itself, and the marker
  // can be read back right after.
  auto prepared =
      ok(branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>()));
  ASSERT_TRUE(prepared.has_value());
  const SharedFrozenPrefix frozen = ok(branch->frozen_prefix());
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(prepared->identifier(), frozen->identifier);
  EXPECT_EQ(prepared->snapshot(), frozen->snapshot);
  EXPECT_EQ(prepared->client_id(), client());
  // No rebase is staged, so the job carries no winner.
  EXPECT_EQ(prepared->staged_winner(), std::nullopt);
  EXPECT_EQ(prepared->plan()->identifier(), frozen->identifier);

  // A retried publication gets the same job without another write.
  journal_->clear();
  auto again =
      ok(branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>()));
  EXPECT_EQ(again->identifier(), frozen->identifier);
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(SyncPrefixTest, AStagedConflictRepublishesTheFrozenJobWithItsWinner) {
  auto branch = branch_with(2);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  // The rebase names the frozen prefix as its sync. That link lets the job be handed out again
  // although a rebase is present.
  stage_rebase(*branch, RebaseKind::Conflict, frozen->identifier);

  auto prepared =
      ok(branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>()));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->identifier(), frozen->identifier);
  EXPECT_EQ(prepared->staged_winner(), (PreparedSync::StagedWinner{revision('w'), 7}));
  // The count 2 equals the length of the frozen prefix, so it is answered like a call without a
  // count.
  auto counted = ok(branch->prepare_sync_with_piece_source(2, std::make_shared<NoPieces>()));
  EXPECT_EQ(counted->staged_winner(), (PreparedSync::StagedWinner{revision('w'), 7}));
  // Any other count goes through freezing, which the inbox blocks.
  TDB_ASSERT_ERROR(branch->prepare_sync_with_piece_source(1, std::make_shared<NoPieces>()),
                   ErrorKind::ContractViolation, "a rebase inbox blocks sync preparation");
}

TEST_F(SyncPrefixTest, AStagedResyncWithNothingFrozenHasNothingToPublish) {
  auto branch = branch_with(2);
  stage_rebase(*branch, RebaseKind::Resync, std::nullopt);
  // Two commits are pending, yet the answer is an empty optional and not the error that a direct
  // freeze gives while a rebase is staged.
  EXPECT_EQ(ok(branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>())),
            std::nullopt);
}

TEST_F(SyncPrefixTest, ARebaseOrAPreparedCommitBlocksTheJob) {
  auto branch = branch_with(2);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  stage_rebase(*branch, RebaseKind::Resync, std::nullopt);
  journal_->clear();
  // Even the call that would merely return the existing prefix is refused while the rebase is
  // present, unlike the repeated freezes without one.
  TDB_ASSERT_ERROR(branch->freeze_prefix(), ErrorKind::ContractViolation,
                   "a rebase inbox blocks sync preparation");
  TDB_ASSERT_ERROR(branch->acknowledge_frozen_prefix(*frozen, revision('p')),
                   ErrorKind::ContractViolation, "a rebase inbox blocks publication apply");
  TDB_ASSERT_ERROR(branch->abandon_frozen_prefix(frozen->identifier), ErrorKind::ContractViolation,
                   "a rebase inbox blocks sync abandonment");
  EXPECT_TRUE(journal_->groups.empty());

  // The second half starts on empty storage, so the rebase staged above cannot be what blocks the
  // calls.
  store_ = std::make_shared<MemoryLocalStorage>();
  branch = branch_with(1);
  EXPECT_EQ(branch->prepare_commit(request("p", 2, {{0, 5}}, CaptureProfile::Rollback)), true);
  TDB_ASSERT_ERROR(branch->freeze_prefix(), ErrorKind::ContractViolation,
                   "a prepared transaction blocks sync preparation");
  TDB_ASSERT_ERROR(
      branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>()),
      ErrorKind::ContractViolation, "a prepared transaction blocks sync preparation");
}

TEST_F(SyncPrefixTest, ReceiptsWithoutTheirStateAreReportedAndMemoryStays) {
  auto branch = branch_with(2);
  // With this flag the journal answers that a group was already applied. The branch must then look
  // for the state the group should have left, and finding none is an integrity error.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->freeze_prefix(), ErrorKind::Integrity,
                   "sync preparation receipt has no visible marker");
  // The failed freeze must not leave a prefix in memory that storage does not have.
  EXPECT_EQ(ok(branch->frozen_prefix()), nullptr);

  // The flag is lifted for one real freeze, because acknowledging and abandoning need a prefix to
  // work on.
  journal_->report_already_applied = false;
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->acknowledge_frozen_prefix(*frozen, revision('p')), ErrorKind::Integrity,
                   "publication receipt has no visible base transition");
  TDB_ASSERT_ERROR(branch->abandon_frozen_prefix(frozen->identifier), ErrorKind::Integrity,
                   "sync abandonment receipt left a frozen marker");
  // Both failed calls leave the prefix, the old base and the two commits as they were, so either
  // one can be tried again.
  EXPECT_EQ(ok(branch->frozen_prefix()), frozen);
  EXPECT_EQ(ok(branch->base_revision()), revision('r'));
  EXPECT_EQ(ok(branch->pending_commits()).size(), 2u);
}

TEST_F(SyncPrefixTest, AnInterruptedPublicationFindsTheSameJobAfterReopening) {
  auto branch = branch_with(2);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix(2));
  append(*branch, 2);
  TDB_ASSERT_OK(branch->close());
  branch = open_ok();
  const SharedFrozenPrefix reloaded = ok(branch->frozen_prefix());
  ASSERT_NE(reloaded, nullptr);
  // The reopened branch has built its own object from the stored marker, so the contents are
  // compared here and not the handles.
  EXPECT_EQ(*reloaded, *frozen);
  // The copy taken before the reopen still acknowledges the job, even though a third commit was
  // added behind the prefix.
  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('p')), true);
}

TEST_F(SyncPrefixTest, AMarkerThatDoesNotFitTheOutboxRefusesTheOpen) {
  const std::vector<LocalCommit> outbox{page_commit(0, "t0", 2, 2, {{0, 10}}),
                                        page_commit(1, "t1", 2, 2, {{1, 11}})};
  // Builds a well-formed marker for a given base and commits, so that only its disagreement with
  // the seeded branch can make the open fail.
  const auto marker = [&](std::optional<Digest> base, std::vector<LocalCommit> commits) {
    PrefixSnapshot snapshot{std::move(base), std::move(commits), {}};
    // The image is worked out from the commits already moved into the snapshot, over all of them;
    // the parameter must not be read after the move.
    snapshot.piece_digests = *manifest::materialize_prefix(page_digests({1, 2}), snapshot.commits,
                                                           snapshot.commits.size())
                                  .value();
    auto frozen = commit::freeze_prefix(std::move(snapshot)).value();
    return Seeder::put("branch/sync/frozen.json", commit::encode_frozen_prefix(*frozen).value());
  };
  struct Row {
    const char* what;
    LocalOperation record;
    std::string message;
  };
  // The rows are not const because each record is moved out when it is seeded. In the row with
  // other commits, t9 has the sequence and page of t0 and differs only in its transaction id.
  Row rows[] = {
      {"another base", marker(revision('x'), {outbox[0]}),
       "frozen prefix base disagrees with the branch"},
      {"longer than the outbox",
       marker(revision('r'), {outbox[0], outbox[1], page_commit(2, "t2", 2, 2, {{0, 12}})}),
       "frozen prefix is longer than the pending outbox"},
      {"other commits", marker(revision('r'), {page_commit(0, "t9", 2, 2, {{0, 10}})}),
       "branch/sync/frozen.json: invalid wire record: frozen prefix marker disagrees with the "
       "outbox"},
      {"not a marker", Seeder::put("branch/sync/frozen.json", test::bytes_of("{}")),
       "branch/sync/frozen.json: invalid wire record: frozen prefix has an invalid object shape"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row needs new storage, or the marker of the row before would still be there.
    store_ = std::make_shared<MemoryLocalStorage>();
    seeder().branch(revision('r'), page_digests({1, 2}), 2, 0, outbox, {10, 11});
    seeder().group({std::move(row.record)});
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, row.message);
  }
}

TEST_F(SyncPrefixTest, EverySyncOperationRefusesAClosedBranch) {
  auto branch = branch_with(1);
  // The prefix is taken before closing, because a closed branch refuses to hand it out and the
  // acknowledgement below needs one.
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  TDB_ASSERT_OK(branch->close());
  const char* closed = "local branch is closed";
  TDB_ASSERT_ERROR(branch->freeze_prefix(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->frozen_prefix(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(
      branch->prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>()),
      ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->acknowledge_frozen_prefix(*frozen, revision('p')),
                   ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->abandon_frozen_prefix(frozen->identifier), ErrorKind::StorageUnavailable,
                   closed);
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch

namespace tessoradb::runtime::test_local_branch {
namespace {

// The outbox lookup by transaction and the protected pieces are kept up as
// the outbox changes rather than recomputed: after every kind of change they
// must agree with what the outbox itself says.
TEST_F(SyncPrefixTest, LookupsAndProtectionFollowEveryOutboxChange) {
  // The check after each step rebuilds the expected answers from the pending commits and the
  // images alone, so a lookup or protected set that misses one update shows up at the step that
  // caused it.
  auto branch = branch_with(2);
  auto expect_consistent = [&](const std::vector<std::string>& pending_ids,
                               const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<LocalCommit> pending = ok(branch->pending_commits());
    std::vector<std::string> ids;
    for (const LocalCommit& commit : pending) ids.push_back(commit.transaction_id().str());
    // What the image, and a frozen image, name where they differ from the
    // base.
    std::set<Digest> needed;
    const std::vector<Digest> base = *ok(branch->shared_base_piece_digests());
    auto add_local = [&](const std::vector<Digest>& image) {
      for (std::size_t i = 0; i < image.size(); ++i) {
        // Pages are compared position by position, and a page beyond the end of the base counts as
        // local.
        if (i >= base.size() || base[i] != image[i]) needed.insert(image[i]);
      }
    };
    add_local(*ok(branch->current_piece_digests()));
    // The frozen image is added on its own because later commits may have overwritten its pages.
    // After t2 and t3 the live image is 12 and 13 while the frozen one is 10 and 11, and all four
    // must be protected.
    if (const SharedFrozenPrefix frozen = ok(branch->frozen_prefix())) {
      add_local(frozen->snapshot.piece_digests);
    }
    EXPECT_EQ(ids, pending_ids);
    // A prepared commit is not yet part of the outbox or the live image, so its pieces have to be
    // added separately.
    if (auto prepared = ok(branch->prepared_commit())) {
      for (const AfterImage& image : prepared->after_images()) needed.insert(image.digest);
    }
    EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), needed);
    // The range goes past the ids used in this test, so the lookup is checked for absent
    // transactions as well as for pending ones.
    for (std::uint32_t k = 0; k < 8; ++k) {
      const std::string id = "t" + std::to_string(k);
      const bool in_outbox = std::find(ids.begin(), ids.end(), id) != ids.end();
      EXPECT_EQ(ok(branch->has_pending_transaction(txn(id))), in_outbox) << id;
    }
  };
  // A repeat finds its own commit: the same intent is answered as done, and
  // another intent collides.
  auto expect_repeats_found = [&](std::uint32_t k) {
    const std::string id = "t" + std::to_string(k);
    // The page and value match what append() wrote for the same k, so this is the same intent and
    // nothing new is appended.
    EXPECT_EQ(branch->append_commit(request(id, 2, {{k % 2, k + 10}})), false) << id;
    // The same id with k + 40 in place of k + 10 is a different intent.
    TDB_ASSERT_ERROR(branch->append_commit(request(id, 2, {{k % 2, k + 40}})),
                     ErrorKind::IdentityCollision, "identity collision: " + id);
  };

  expect_consistent({"t0", "t1"}, "appended");
  expect_repeats_found(0);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix(2));
  ASSERT_NE(frozen, nullptr);
  append(*branch, 2);
  append(*branch, 3);
  expect_consistent({"t0", "t1", "t2", "t3"}, "frozen");
  expect_repeats_found(0);
  expect_repeats_found(3);
  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('p')), true);
  expect_consistent({"t2", "t3"}, "published");
  // t0 and t1 left the outbox with the publication, so the repeat is tried on t2, now the oldest
  // commit there.
  expect_repeats_found(2);
  append(*branch, 4);
  // t4 writes 14 to page 0, so the live image is 14 and 13. Piece 12 is no longer in it and must
  // drop out of protection although t2 is still pending.
  expect_consistent({"t2", "t3", "t4"}, "appended after publication");
  expect_repeats_found(4);

  TDB_ASSERT_OK(branch->close());
  branch = open_ok();
  // After a reopen both structures have to be rebuilt from stored records and give the same
  // answers as before.
  expect_consistent({"t2", "t3", "t4"}, "reopened");
  expect_repeats_found(3);

  EXPECT_EQ(branch->prepare_commit(request("t5", 2, {{0, 15}}, CaptureProfile::Rollback)), true);
  // t5 is only prepared: it must not be found as pending, but its piece 15 is already protected.
  expect_consistent({"t2", "t3", "t4"}, "prepared");
  // An id that is pending in the outbox also collides when it is prepared, not only when it is
  // appended.
  TDB_ASSERT_ERROR(branch->prepare_commit(request("t3", 2, {{0, 16}}, CaptureProfile::Rollback)),
                   ErrorKind::IdentityCollision, "identity collision: t3");
  // Replacing the prepared commit drops its pieces from the protected set.
  EXPECT_EQ(branch->prepare_commit(request("t5", 2, {{1, 25}}, CaptureProfile::Rollback)), true);
  // Piece 15 gives way to 25, so the protected set is 14, 13 and 25.
  expect_consistent({"t2", "t3", "t4"}, "prepared again with another intent");
  TDB_ASSERT_OK(branch->promote_prepared(txn("t5"), {}));
  // Promotion moves t5 into the outbox and its page 1 into the live image, which becomes 14 and
  // 25, so piece 13 loses its protection.
  expect_consistent({"t2", "t3", "t4", "t5"}, "promoted");
  EXPECT_EQ(branch->prepare_commit(request("t6", 2, {{0, 16}}, CaptureProfile::Rollback)), true);
  EXPECT_EQ(branch->abort_prepared(txn("t6"), {}), true);
  // The aborted t6 leaves no trace: its id is not pending and its piece 16 is no longer protected.
  expect_consistent({"t2", "t3", "t4", "t5"}, "aborted");
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
