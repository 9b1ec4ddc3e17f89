// Appending captured transactions to the outbox: the one group each append
// writes, repeated requests, the lock page, the budget and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "commit_request_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Checks how captured transactions are appended to a local branch and turned into one store group.
// The plain tests drive the after-image helpers alone: merging given and lent pages, sharing equal
// pieces and filling in the lock page. The fixture tests open a branch over the in-memory store,
// call append_commit and compare three views: the group recorded in journal_, the records in the
// store, and what the branch reports from memory. Where a test clears journal_ after its setup, an
// empty group list afterwards proves that the call under test wrote nothing.
class LocalCommitsTest : public MemoryBranchTest {
 protected:
  // Seeds an unpublished branch and opens it: no base revision or pages, both clock counters at 0
  // and an empty outbox. The seeds in `resident` are stored as pieces that no page names, so they
  // are evictable cache. The budget is given in pieces, where 2 means 131072 bytes.
  std::unique_ptr<LocalBranch> fresh_branch(std::uint64_t budget_pieces = 64,
                                            std::vector<std::uint32_t> resident = {}) {
    seeder().branch(std::nullopt, {}, 0, 0, {}, std::move(resident));
    return open_ok(options(budget_pieces));
  }
};

TEST(AfterImages, EqualPagesShareOnePieceAndEveryPageMustBeWhole) {
  // Pages 0 and 5 hold equal bytes, so three pages give three after-images but two pieces:
  // after-images are listed by page index, pieces are keyed by digest.
  std::map<std::uint64_t, Bytes> pages{{0, page(1)}, {3, page(2)}, {5, page(1)}};
  auto images = local_branch::normalize_after_images(pages);
  TDB_ASSERT_OK(images);
  EXPECT_EQ(images->pieces.size(), 2u);
  EXPECT_EQ(
      images->after_images,
      (std::vector<AfterImage>{{0, page_digest(1)}, {3, page_digest(2)}, {5, page_digest(1)}}));

  // The faulty page follows a sound one, so checking the first page alone would not be enough. The
  // sizes are empty, one byte short and one byte long.
  for (std::size_t size : {std::size_t{0}, std::size_t{kPiece - 1}, std::size_t{kPiece + 1}}) {
    SCOPED_TRACE(size);
    TDB_ASSERT_ERROR(local_branch::normalize_after_images({{0, page(1)}, {1, Bytes(size, 7)}}),
                     ErrorKind::ContractViolation, "after-image piece has the wrong size");
  }
}

TEST(AfterImages, LentPagesJoinTheGivenOnesInIndexOrderAndAreViewedNotCopied) {
  // These two buffers own the bytes that `lent` merely views, so they have to outlive `images`.
  const Bytes one = page(1);
  const Bytes three = page(3);
  // The indexes interleave, 1 and 4 lent against 0 and 2 given, so joining the two lists end to
  // end would break the order. Seed 1 occurs on both sides, which is why four images need three
  // pieces.
  const std::map<std::uint64_t, PieceBytes> lent{{1, one}, {4, three}};
  auto images = local_branch::normalize_after_images({{0, page(2)}, {2, page(1)}}, {}, lent);
  TDB_ASSERT_OK(images);
  EXPECT_EQ(
      images->after_images,
      (std::vector<AfterImage>{
          {0, page_digest(2)}, {1, page_digest(1)}, {2, page_digest(1)}, {4, page_digest(3)}}));
  EXPECT_EQ(images->pieces.size(), 3u);
  // Comparing addresses shows that the lent page is viewed; a copy would have equal bytes
  // elsewhere. Seed 3 is lent but not given, so its piece has no other source.
  EXPECT_EQ(images->pieces.at(page_digest(3)).data(), three.data());

  // Page 4 is in both maps with different bytes, and the call refuses instead of choosing one of
  // them.
  TDB_ASSERT_ERROR(local_branch::normalize_after_images({{4, page(2)}}, {}, lent),
                   ErrorKind::ContractViolation, "after-image page is both given and lent");
  const std::map<std::uint64_t, PieceBytes> short_page{{0, PieceBytes(one).first(kPiece - 1)}};
  TDB_ASSERT_ERROR(local_branch::normalize_after_images({}, {}, short_page),
                   ErrorKind::ContractViolation, "after-image piece has the wrong size");
}

TEST(AfterImages, TheLockPageGetsTheZeroImageOnlyWhenAGrowthCrossesItWithoutOne) {
  const Digest zero = Digest::of(Bytes(kPiece, 0));
  EXPECT_EQ(local_branch::zero_page_digest(), zero);
  // `previous` and `count` are the page counts before and after the commit, so page 16'384 is
  // newly grown when previous <= 16'384 < count.
  struct Row {
    const char* what;
    std::uint64_t previous;
    std::uint64_t count;
    std::map<std::uint64_t, Bytes> pages;
    bool added;
  };
  // Both edges are covered. A count of 16'385 makes 16'384 the last page and crosses it, while a
  // count of 16'384 ends at index 16'383. A previous count of 16'385 already includes the page.
  // The second row leaves most grown pages without an image, which this helper lets pass;
  // append_commit is what refuses that.
  const Row rows[] = {
      {"grows across it", 16'384, 16'386, {{16'385, page(1)}}, true},
      {"grows from below to just past it", 100, 16'385, {{200, page(1)}}, true},
      {"brings its own image", 16'384, 16'386, {{16'384, page(2)}, {16'385, page(1)}}, false},
      {"stays below it", 100, 16'384, {{0, page(1)}}, false},
      {"starts beyond it", 16'385, 16'387, {{16'385, page(1)}, {16'386, page(2)}}, false},
      {"shrinks across it", 16'390, 100, {{0, page(1)}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto images = local_branch::normalize_after_images(row.pages).value();
    // Taken before the call, because add_lock_page_image changes `images` in place.
    const std::size_t before = images.after_images.size();
    EXPECT_EQ(local_branch::add_lock_page_image(images, row.previous, row.count), row.added);
    EXPECT_EQ(images.after_images.size(), before + (row.added ? 1 : 0));
    // In the first row the zero image belongs before the existing 16'385, so adding it at the end
    // would fail here.
    EXPECT_TRUE(
        std::is_sorted(images.after_images.begin(), images.after_images.end(),
                       [](const AfterImage& a, const AfterImage& b) { return a.index < b.index; }));
    if (row.added) {
      // The zero bytes have to be among the pieces too, or the new after-image would name a piece
      // that the append has no bytes for.
      EXPECT_TRUE(std::ranges::equal(images.pieces.at(zero), Bytes(kPiece, 0)));
      EXPECT_TRUE(std::any_of(
          images.after_images.begin(), images.after_images.end(),
          [&](const AfterImage& image) { return image.index == 16'384 && image.digest == zero; }));
    }
  }
}

TEST_F(LocalCommitsTest, AnAppendWritesNewPiecesInDigestOrderThenTheOutboxRecordThenTheClock) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->append_commit(request("t1", 3, {{0, 1}, {1, 2}, {2, 1}})), true);

  // Seeding leaves no group in journal_ and opening the seeded branch writes none, so the append
  // accounts for the single group.
  ASSERT_EQ(journal_->groups.size(), 1u);
  // The order of seed numbers says nothing about the order of their digests, so the expected
  // writes are sorted by digest text first.
  const auto seeds = by_digest_text({1, 2});
  EXPECT_EQ(last_group().group_id, "txn:t1");
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("put", seeds[0]), piece_line("put", seeds[1]), outbox_line(0, "t1"),
                   "put branch/clock"}));
  // The first counter is the next commit sequence and moves from 0 to 1. The second numbers
  // maintenance operations, which an append does not use up.
  EXPECT_EQ(stored_clock(), (BranchClock{1, 0}));

  const auto outbox = ok(branch->pending_commits());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].sequence(), 0u);
  EXPECT_EQ(outbox[0].previous_piece_count(), 0u);
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({1, 2, 1}));
  // Protected and resident pieces coincide here because both held pieces are named by pages of the
  // unpublished commit.
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(1), page_digest(2)}));
  EXPECT_EQ(ok(branch->resident_piece_digests()),
            (std::set<Digest>{page_digest(1), page_digest(2)}));
  // The record is compared with a fresh encoding of the commit held in memory, so memory and store
  // must agree byte for byte.
  EXPECT_EQ(
      *stored(
          branch_state::transaction_record_name(branch_state::kOutboxPrefix, 0, txn("t1")).str()),
      commit::encode_local_commit(outbox[0]).value());

  // The next one follows in sequence; a page already held is not written,
  // and the piece no page names any more goes in the same group.
  EXPECT_EQ(branch->append_commit(request("t2", 2, {{1, 1}})), true);
  // The pages go from seeds {1, 2, 1} to {1, 1}: page 1 is rewritten with a piece already stored,
  // and page 2 falls beyond the new count. Seed 2 is then deleted although the pending record of
  // t1 still lists it, because protection follows the current image.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("delete", 2), outbox_line(1, "t2"), "put branch/clock"}));
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), (std::set<Digest>{page_digest(1)}));
  EXPECT_EQ(ok(branch->resident_piece_digests()), (std::set<Digest>{page_digest(1)}));
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({1, 1}))
      << "a shrinking commit drops the pages beyond its count";
  EXPECT_EQ(stored_clock(), (BranchClock{2, 0}));
  // Encoded into the buffer of the record before it.
  const auto both = ok(branch->pending_commits());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(
      *stored(
          branch_state::transaction_record_name(branch_state::kOutboxPrefix, 1, txn("t2")).str()),
      commit::encode_local_commit(both[1]).value());
}

TEST_F(LocalCommitsTest, EvictionsOfUnprotectedPiecesComeFirstInTheSameGroup) {
  // Opening numbers the pieces in name order and the lowest number counts as oldest, so cached[0]
  // is the first to go.
  const auto cached = by_digest_text({8, 9});
  // The two cached pieces fill the budget, so one new piece needs one eviction: 2 held - 1 evicted
  // + 1 new = 2.
  auto branch = fresh_branch(2, cached);
  EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 1}})), true);
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("delete", cached[0]), piece_line("put", 1), outbox_line(0, "t1"),
                   "put branch/clock"}));
  EXPECT_EQ(ok(branch->resident_piece_digests()),
            (std::set<Digest>{page_digest(cached[1]), page_digest(1)}));
  EXPECT_FALSE(piece_stored(page_digest(cached[0])));
}

TEST_F(LocalCommitsTest, PagesTheWalStillServesAreNotEvictedForAnAppend) {
  // The older cached piece is the one the log serves, so the younger goes.
  const auto cached = by_digest_text({8, 9});
  auto branch = fresh_branch(2, cached);
  // The view has to be set before the append so that its digest counts as protected when room is
  // made. Without it cached[0] would go, as in the test above.
  branch->set_wal_view(WalView{page_digest(cached[0])});
  EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 1}})), true);
  EXPECT_EQ(last_group().operation_lines()[0], piece_line("delete", cached[1]));
  // No page and no commit names cached[0]; the log view alone keeps it in this set.
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(cached[0]), page_digest(1)}));
}

TEST_F(LocalCommitsTest, ARepeatedAppendAnswersFalseAndAnyOtherIntentIsACollision) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->append_commit(request("t1", 2, {{0, 1}, {1, 2}})), true);
  journal_->clear();

  // The repeat matches in profile, recipe, page count and page bytes. Each row below changes one
  // of these under the same transaction ID.
  EXPECT_EQ(branch->append_commit(request("t1", 2, {{0, 1}, {1, 2}})), false);
  EXPECT_TRUE(journal_->groups.empty());

  CommitRequest other_byte = request("t1", 2, {{0, 1}, {1, 2}});
  // Flipping one bit changes the page's digest but not its length, so the size check cannot answer
  // first.
  other_byte.after_images[1][100] ^= 1;
  CommitRequest other_recipe = request("t1", 2, {{0, 1}, {1, 2}});
  // The recipe keeps the ID t1. With another ID the request would be refused for disagreeing with
  // its own commit, before showing anything about collisions.
  other_recipe.recipe = *Recipe::create("t1", {{"DELETE FROM t", {}}});
  struct Row {
    const char* what;
    CommitRequest request;
  };
  // The piece count row grows to page 2 without an image of it, which a new transaction would be
  // refused for. Here the collision is reported first. The rows are not const because each request
  // is moved into the append.
  Row rows[] = {
      {"one after-image byte", std::move(other_byte)},
      {"recipe", std::move(other_recipe)},
      {"profile", request("t1", 2, {{0, 1}, {1, 2}}, CaptureProfile::Rollback)},
      {"piece count", request("t1", 3, {{0, 1}, {1, 2}})},
      {"fewer pages", request("t1", 2, {{0, 1}})},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(branch->append_commit(std::move(row.request)), ErrorKind::IdentityCollision,
                     "identity collision: t1");
  }
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
}

TEST_F(LocalCommitsTest, AGrowthAcrossTheLockPageStoresItsZeroImageAndARepeatIsStillRecognised) {
  // A base of 16'384 pages ends right before the lock page, so growing to 16'386 adds pages 16'384
  // and 16'385, and the request brings an image for the second one alone.
  const std::vector<Digest> base(16'384, page_digest(1));
  seeder().branch(revision('r'), base, 0, 0, {}, {});
  auto branch = open_ok();
  const Digest zero = local_branch::zero_page_digest();

  EXPECT_EQ(branch->append_commit(request("t1", 16'386, {{16'385, 2}})), true);
  const auto stored_commit = ok(branch->pending_commits()).at(0);
  EXPECT_EQ(stored_commit.after_images(),
            (std::vector<AfterImage>{{16'384, zero}, {16'385, page_digest(2)}}));
  EXPECT_TRUE(piece_stored(zero));
  EXPECT_EQ((*ok(branch->current_piece_digests()))[16'384], zero);

  // The image has grown past the lock page now; the same request must
  // still be read as the same intent, not as another change.
  journal_->clear();
  // The current count is now 16'386. Judged from that count the request would cross nothing and
  // get no zero image, and so would differ from the stored commit.
  EXPECT_EQ(branch->append_commit(request("t1", 16'386, {{16'385, 2}})), false);
  EXPECT_TRUE(journal_->groups.empty());
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 16'386, {{16'384, 3}, {16'385, 2}})),
                   ErrorKind::IdentityCollision, "identity collision: t1");

  // A request with its own image of that page keeps it.
  EXPECT_EQ(branch->append_commit(request("t2", 16'384, {{0, 4}})), true);
  // The commit before this one shrank the image to 16'384 pages, so growing to 16'385 crosses the
  // lock page a second time.
  EXPECT_EQ(branch->append_commit(request("t3", 16'385, {{16'384, 5}})), true);
  EXPECT_EQ(ok(branch->pending_commits()).back().after_images(),
            (std::vector<AfterImage>{{16'384, page_digest(5)}}));
}

// The capture lends its log's pages for the one append: nothing may view
// them after it returns (under AddressSanitizer a read of the freed buffer
// fails the test; elsewhere the overwritten bytes would show).
TEST_F(LocalCommitsTest, ALentPageIsStoredAndNoLongerViewedOnceTheAppendReturns) {
  auto branch = fresh_branch();
  {
    // The buffer sits on the heap in its own scope, so it is both overwritten and freed before the
    // checks below read the page back.
    auto log = std::make_unique<Bytes>(page(1));
    CommitRequest made = request("t1", 2, {{1, 2}});
    // Page 0 is lent and page 1 is given, so one commit carries both kinds.
    made.lent_after_images.emplace(0, *log);
    EXPECT_EQ(branch->append_commit(std::move(made)), true);
    std::fill(log->begin(), log->end(), std::uint8_t{0xEE});
  }
  EXPECT_EQ(ok(branch->read_piece(0)), page(1));
  EXPECT_EQ(*stored(branch_state::piece_name(page_digest(1)).str()), page(1));
  EXPECT_EQ(ok(branch->pending_commits()).back().after_images(),
            (std::vector<AfterImage>{{0, page_digest(1)}, {1, page_digest(2)}}));
  // The next append, reusing whatever the branch kept, still stores its own.
  EXPECT_EQ(branch->append_commit(request("t2", 2, {{0, 3}})), true);
  EXPECT_EQ(ok(branch->read_piece(0)), page(3));
  // The second request does not touch page 1, so it must still read as the piece stored by the
  // first.
  EXPECT_EQ(ok(branch->read_piece(1)), page(2));
}

TEST_F(LocalCommitsTest, RefusalsWriteNothingAndLeaveTheBranchAsItWas) {
  // The first commit uses one of the two budgeted pieces, which leaves room for one more
  // unpublished piece.
  auto branch = fresh_branch(2);
  EXPECT_EQ(branch->append_commit(request("t0", 1, {{0, 1}})), true);
  journal_->clear();

  struct Row {
    const char* what;
    CommitRequest request;
    ErrorKind kind;
    std::string message;
  };
  // The branch has one page when each row runs. Growing to 3 therefore needs images for pages 1
  // and 2, and with a count of 1 the sole valid index is 0. The last row would leave seeds 1, 2
  // and 3 unpublished: 3 * 65536 = 196608 bytes against 2 * 65536 = 131072.
  Row rows[] = {
      {"page of the wrong size",
       CommitRequest{txn("t1"), CaptureProfile::Wal, recipe("t1"), {{0, Bytes(10, 1)}}, 1},
       ErrorKind::ContractViolation, "after-image piece has the wrong size"},
      {"recipe of another transaction",
       CommitRequest{txn("t1"), CaptureProfile::Wal, recipe("t2"), {{0, page(2)}}, 1},
       ErrorKind::ContractViolation, "recipe transaction ID disagrees with its commit"},
      {"no change", request("t1", 1, {}), ErrorKind::ContractViolation,
       "a local commit must change a page or database size"},
      {"image beyond the count", request("t1", 1, {{1, 2}}), ErrorKind::ContractViolation,
       "after-image index is outside the committed database"},
      {"grown page without image", request("t1", 3, {{1, 2}}), ErrorKind::ContractViolation,
       "every newly grown piece requires an after image"},
      {"over budget", request("t1", 3, {{1, 2}, {2, 3}}), ErrorKind::WriteCapacityExceeded,
       "unpublished pieces require 196608 bytes, above budget 131072"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(branch->append_commit(std::move(row.request)), row.kind, row.message);
  }
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
  EXPECT_EQ(ok(branch->current_piece_count()), 1u);
  EXPECT_EQ(ok(branch->resident_piece_digests()), (std::set<Digest>{page_digest(1)}));
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), (std::set<Digest>{page_digest(1)}));
  EXPECT_EQ(stored_clock(), (BranchClock{1, 0}));

  // Exactly the budget passes.
  EXPECT_EQ(branch->append_commit(request("t1", 2, {{1, 2}})), true);
}

TEST_F(LocalCommitsTest, AStoredPieceThatNoLongerMatchesItsNameIsACollisionNotOverwritten) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->append_commit(request("t0", 1, {{0, 1}})), true);
  // Changed behind the branch's back, at the same length.
  Bytes tampered = page(1);
  // The length stays right, so the change shows up in the bytes alone.
  tampered[0] ^= 1;
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), tampered)});
  journal_->clear();
  // The branch still lists this piece as resident. An append that went by the name would write no
  // piece and succeed; the error shows that the stored bytes are compared with the new page.
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 2, {{1, 1}})), ErrorKind::Integrity,
                   "content-addressed piece collision: " + std::string(page_digest(1).text()));
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(LocalCommitsTest, ClosedPoisonedAndPreparedBranchesRefuseBeforeAnythingElse) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->prepare_commit(request("p", 1, {{0, 1}}, CaptureProfile::Rollback)), true);
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {{0, 2}})), ErrorKind::ContractViolation,
                   "a prepared transaction must be resolved first");
  // The abort has to succeed first, or the next append would meet the prepared transaction instead
  // of the failing store.
  EXPECT_EQ(branch->abort_prepared(txn("p"), {}), true);

  journal_->fail_next(ErrorKind::StorageFull, "local storage is full");
  // The store's own error is returned once. After it the branch cannot know whether the group was
  // written, so it refuses further appends until it is reopened.
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {{0, 2}})), ErrorKind::StorageFull,
                   "local storage is full");
  // Even a malformed request meets the poisoned branch first.
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {})), ErrorKind::StorageUnavailable,
                   "ambiguous local commit requires close and reopen");

  // Closing still works on a poisoned branch, and from then on the closed error takes the place of
  // the poisoned one.
  TDB_ASSERT_OK(branch->close());
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {})), ErrorKind::StorageUnavailable,
                   "local branch is closed");
  TDB_ASSERT_ERROR(Peer::plan_pages(*branch, {}, {}), ErrorKind::StorageUnavailable,
                   "local branch is closed");
}

TEST_F(LocalCommitsTest, AGroupTheStoreAlreadyHoldsWithoutTheOutboxRecordIsReported) {
  auto branch = fresh_branch();
  // A true repeat is answered from the outbox before any group is written. If the store reports a
  // group as already applied while the outbox lacks the transaction, the two contradict each
  // other, so the append must not answer false.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {{0, 1}})), ErrorKind::Integrity,
                   "transaction receipt has no visible outbox record");
  EXPECT_TRUE(ok(branch->pending_commits()).empty());
  EXPECT_TRUE(ok(branch->resident_piece_digests()).empty());
  EXPECT_TRUE(ok(Peer::protected_piece_digests(*branch)).empty());
}

TEST_F(LocalCommitsTest, AfterAFailedAppendAReopenAnswersTheRepeatFromWhatTheStoreHolds) {
  for (const bool landed : {true, false}) {
    SCOPED_TRACE(landed ? "group landed" : "group lost");
    // Each round needs its own store, since the first one leaves t1 behind.
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = fresh_branch();
    // `landed` decides whether the store applies the group although it reports a failure.
    journal_->fail_next(ErrorKind::StorageUnavailable, "lost reply", landed);
    TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {{0, 1}})),
                     ErrorKind::StorageUnavailable, "lost reply");
    EXPECT_TRUE(ok(branch->pending_commits()).empty()) << "memory waits for applied";
    EXPECT_TRUE(ok(Peer::protected_piece_digests(*branch)).empty());
    TDB_ASSERT_OK(branch->close());

    branch = open_ok();
    // If the group landed, the reopened outbox holds t1 and the repeat answers false. If it was
    // lost, this append writes it and answers true. Both rounds end with sequence 0 used once.
    EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 1}})), !landed);
    EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
    EXPECT_EQ(stored_clock(), (BranchClock{1, 0}));
  }
}

TEST_F(LocalCommitsTest, ACommitPublishedMeanwhileIsNotTakenInAgainUnderItsOldGroup) {
  auto branch = fresh_branch();
  EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 1}})), true);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  // Acknowledging the frozen prefix takes t1 out of the outbox, so the branch no longer recognises
  // the ID, while the store still remembers the group.
  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('p')), true);
  // The store holds "txn:t1" with other content (another sequence): it
  // refuses the group, and nothing is written.
  journal_->clear();
  // The message names the group, "txn:t1", where a collision found in the outbox names the
  // transaction, "t1".
  TDB_ASSERT_ERROR(branch->append_commit(request("t1", 1, {{0, 2}})), ErrorKind::IdentityCollision,
                   "identity collision: txn:t1");
  EXPECT_EQ(journal_->applied_group_ids(), std::vector<std::string>{});
  EXPECT_TRUE(ok(branch->pending_commits()).empty());
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
