// Retained history stabilisation: the history from floor to head, verified
// by the ancestry proof or the parent walk, accepted only for cells that
// held still, with at most four attempts against moving cells.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/domain_values.hpp"
#include "support/revision_chain.hpp"
#include "support/scripted_bucket.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::BucketOperation;
using test::ChainOptions;
using test::RevisionChain;

// Exercises a RemoteReader on an in-memory bucket and checks which history it accepts, which error
// it returns and how many bucket calls it needed. The chain and the tests change the storage
// directly, while the reader goes through a scripted wrapper, so the call counts hold the reader's
// work alone. That wrapper can also move the head or fail a read in the middle of a resolution.
// Many tests resolve once to fill the reader's cache, reset the counts, change the chain and
// resolve again, so the order of these steps decides what a count means.
ChainOptions without_proofs() {
  ChainOptions options;
  options.proofs = false;
  return options;
}

std::vector<Digest> digests_of(const SharedRemoteHistory& history) {
  std::vector<Digest> out;
  for (const auto& revision : history->revisions()) out.push_back(revision->digest);
  return out;
}

class StabilisationTest : public ::testing::Test {
 protected:
  explicit StabilisationTest(ChainOptions options = {}) : chain_(inner_, options) {}

  // Revision numbers newest first, as a history lists them.
  std::vector<Digest> newest_first(std::size_t newest, std::size_t oldest) const {
    std::vector<Digest> out;
    // The test compares before it decrements, so an oldest of 0 works with an unsigned counter.
    // For newest 3 and oldest 1 the counter starts at 4 and the body sees 3, 2 and 1, then 1 > 1
    // ends the loop.
    for (std::size_t number = newest + 1; number-- > oldest;)
      out.push_back(chain_.revision(number));
    return out;
  }

  // Goes to the inner storage, so the removal is not counted and does not trigger a scripted hook.
  void remove_revision(std::size_t number) {
    TDB_ASSERT_OK(inner_->remove(wire_records::revision_key(chain_.revision(number)).value()));
  }

  // Every read of the head finds it moved (its epoch raised).
  void move_the_head_at_every_read() {
    bucket_->before_each([this](const test::BucketCall& call) {
      if (call.operation != BucketOperation::HeadGet) return;
      // Only the epoch changes; the head still names the same revision. A reader therefore has to
      // compare the whole cell, not just the digest, to notice the move.
      Head moved = chain_.head();
      moved.epoch += 1;
      chain_.set_head(moved);
    });
  }

  // Members are built in declaration order: the storage must come before the chain and the
  // scripted bucket, which both take it in their initialisers, and the reader must come after the
  // bucket.
  std::shared_ptr<MemoryBucketStorage> inner_ = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<test::ScriptedBucket> bucket_ = std::make_shared<test::ScriptedBucket>(inner_);
  RevisionChain chain_;
  RemoteReader reader_ = test::platform_reader(bucket_);
};

// Without proofs the parent walk is the only way to check ancestry, so object reads counted here
// are revisions alone.
class WalkTest : public StabilisationTest {
 protected:
  WalkTest() : StabilisationTest(without_proofs()) {}
};

TEST_F(StabilisationTest, AnEmptyBucketIsVerifiedEmpty) {
  const auto stable = reader_.stabilize_retained_history(std::nullopt).value();
  EXPECT_FALSE(stable.observation.head_bytes.has_value());
  EXPECT_EQ(stable.history, nullptr);
  // Zero is a recorded answer, "verified and empty". The tests for failed resolutions expect
  // nullopt at this place instead, meaning that nothing was recorded.
  EXPECT_EQ(reader_.history_cache()->retained_revisions().value(), 0u);
  EXPECT_TRUE(reader_.retained_transaction_ids().value().empty());
  TDB_ASSERT_ERROR(reader_.resolve_path(std::nullopt, test::digest_of_char('a')),
                   ErrorKind::HistoryRetired, "remote history has no published revision");
}

TEST_F(StabilisationTest, TheProofAndTheWalkGiveTheSameHistory) {
  chain_.publish_many(4);
  chain_.set_floor(1);
  const auto by_proof = reader_.resolve_retained_history().value();
  // Four publications are numbered 0 to 3, so a floor at 1 keeps 3, 2 and 1 and drops tx-0.
  EXPECT_EQ(digests_of(by_proof), newest_first(3, 1));
  EXPECT_EQ(by_proof->transaction_ids(), (std::set<std::string>{"tx-1", "tx-2", "tx-3"}));

  // A damaged proof is not reported: the walk decides.
  const BucketKey proof = wire_records::proof_key(*chain_.proof(3)).value();
  TDB_ASSERT_OK(inner_->remove(proof));
  TDB_ASSERT_OK(inner_->put(proof, test::bytes_of("{}")));
  // A new reader is needed because the cells have not changed: reader_ would answer from its cache
  // and never meet the damaged proof.
  auto fresh = test::platform_reader(bucket_);
  const auto by_walk = fresh.resolve_retained_history().value();
  EXPECT_EQ(digests_of(by_walk), digests_of(by_proof));
  EXPECT_EQ(by_walk->transaction_ids(), by_proof->transaction_ids());
}

TEST_F(WalkTest, TheWalkReachesTheFloorOrGenesis) {
  chain_.publish_many(3);
  // With no floor set, the walk runs back to revision 0.
  EXPECT_EQ(digests_of(reader_.resolve_retained_history().value()), newest_first(2, 0));
  chain_.set_floor(2);
  EXPECT_EQ(digests_of(reader_.resolve_retained_history().value()), newest_first(2, 2))
      << "a floor equal to the head retains one revision";
  EXPECT_EQ(reader_.resolve_path(chain_.revision(2), chain_.revision(2)).value().size(), 0u);
}

TEST_F(StabilisationTest, AFloorOffTheHeadsChainIsDamage) {
  chain_.publish_many(2);
  // The floor is written straight to storage because its digest belongs to no revision of the
  // chain, and set_floor takes a revision number.
  ASSERT_TRUE(
      inner_->floor_swap(std::nullopt, wire_records::encode_floor(test::digest_of_char('a')))
          .value());
  TDB_ASSERT_ERROR(reader_.resolve_retained_history(), ErrorKind::Integrity,
                   "remote floor is not an ancestor of head");
  // A history that failed its check must leave no count in the cache.
  EXPECT_EQ(reader_.history_cache()->retained_revisions().value(), std::nullopt);
}

TEST_F(StabilisationTest, KnownCellsAreAnsweredFromTheCache) {
  chain_.publish_many(3);
  const auto first = reader_.stabilize_retained_history(std::nullopt).value();
  bucket_->reset_counts();
  const auto again = reader_.stabilize_retained_history(first.observation).value();
  // Compares the shared pointers, so an equal history built anew would not pass.
  EXPECT_EQ(again.history, first.history);
  EXPECT_EQ(bucket_->total_calls(), 0u);
  // Called without an earlier observation, the reader has to look at the cells again, but finds
  // them unchanged and returns the cached history.
  EXPECT_EQ(reader_.resolve_retained_history().value(), first.history);
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 0u) << "one observation, no object read";
}

TEST_F(StabilisationTest, VerifiedRevisionsAreNotReadAgain) {
  chain_.publish_many(3);
  TDB_ASSERT_OK(reader_.resolve_retained_history());
  chain_.publish();
  bucket_->reset_counts();
  EXPECT_EQ(digests_of(reader_.resolve_retained_history().value()), newest_first(3, 0));
  // Revisions 0 to 2 come from the cache. The new head has its own proof, which accounts for one
  // read, and the count by key below shows that the other is revision 3.
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 2u) << "the proof and the new revision";
  EXPECT_EQ(
      bucket_->calls(BucketOperation::Get, wire_records::revision_key(chain_.revision(3))->text()),
      1u);
}

// A long history is read a bounded batch at a time, and only the newest
// revisions' recipes stay held: the older ones are read again from their
// objects when asked for, and are the same.
TEST(StabilisationOfLargeRevisions, KeepsTheNewestRecipesAndReadsTheOthersAgain) {
  auto inner = std::make_shared<MemoryBucketStorage>();
  auto bucket = std::make_shared<test::ScriptedBucket>(inner);
  ChainOptions options;
  // Pads each statement by 1 MiB, so twelve revisions carry more than 12 MiB of recipes and not
  // all of them stay held.
  options.statement_padding = std::size_t{1} << 20;
  RevisionChain chain(inner, options);
  chain.publish_many(12);
  RemoteReader reader = test::platform_reader(bucket);
  const SharedRemoteHistory history = reader.resolve_retained_history().value();
  ASSERT_EQ(history->revisions().size(), 12u);
  EXPECT_EQ(bucket->calls(BucketOperation::Get), 13u) << "the proof and each revision once";

  // Newest first: some held, then none.
  std::size_t held = 0;
  // Counts the held revisions from the newest on and stops at the first gap. The loop further down
  // then requires every later one to be unheld, so together they prove that the held ones form one
  // unbroken run at the front.
  for (const SharedRemoteRevision& revision : history->revisions()) {
    if (!revision->revision.recipes().is_held()) break;
    ++held;
  }
  // Only bounds are checked, so the test does not depend on the exact number that is kept.
  EXPECT_GE(held, 4u);
  EXPECT_LT(held, 12u);
  for (std::size_t at = held; at < 12; ++at) {
    EXPECT_FALSE(history->revisions()[at]->revision.recipes().is_held()) << at;
  }
  // Asks for the recipes of all twelve, held or not, so both ways of getting them must give the
  // same size: the 33 characters of the bare statement plus 1048576 of padding.
  for (const SharedRemoteRevision& revision : history->revisions()) {
    const SharedRecipes recipes = reader.revision_recipes(*revision).value();
    ASSERT_EQ(recipes->size(), 1u);
    EXPECT_EQ(recipes->front().statements().front().sql.size(),
              std::string_view("INSERT INTO t DEFAULT VALUES /**/").size() + (std::size_t{1} << 20));
  }
}

TEST_F(WalkTest, TheWalkReusesTheLatestHistory) {
  chain_.publish_many(3);
  TDB_ASSERT_OK(reader_.resolve_retained_history());
  chain_.publish_many(2);
  chain_.set_floor(1);
  bucket_->reset_counts();
  // The new revisions are 3 and 4. The walk reads these two, meets revision 2, the head of the
  // history it already knows, and takes 2 and 1 from there; revision 0 now lies below the floor.
  EXPECT_EQ(digests_of(reader_.resolve_retained_history().value()), newest_first(4, 1));
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 2u) << "only the two new revisions";
}

TEST_F(StabilisationTest, CellsThatNeverHoldStillAreUnavailable) {
  chain_.publish_many(2);
  move_the_head_at_every_read();
  TDB_ASSERT_ERROR(reader_.resolve_retained_history(), ErrorKind::Unavailable,
                   "remote retention cells did not stabilize");
  // The hook raises the epoch before each head read, so no two looks agree: one initial look and
  // one more for each of the four attempts make five.
  EXPECT_EQ(bucket_->calls(BucketOperation::HeadGet), 5u) << "four attempts and the first look";
  EXPECT_EQ(reader_.history_cache()->retained_revisions().value(), std::nullopt);
}

TEST_F(WalkTest, AFailureOnMovingCellsIsDeferred) {
  chain_.publish_many(3);
  remove_revision(0);
  move_the_head_at_every_read();
  // The walk fails on the missing revision 0, but the cells moved meanwhile, so the absence does
  // not prove damage. With still cells a missing object is an Integrity error, as the next test
  // shows.
  TDB_ASSERT_ERROR(reader_.resolve_retained_history(), ErrorKind::SyncDeferred,
                   "remote retention changed during history resolution");
  EXPECT_EQ(reader_.history_cache()->retained_revisions().value(), std::nullopt);
}

TEST_F(WalkTest, AMissingRevisionOnStillCellsIsDamage) {
  chain_.publish_many(3);
  remove_revision(1);
  TDB_ASSERT_ERROR(reader_.resolve_retained_history(), ErrorKind::Integrity,
                   "retained revision ancestry is missing a revision object");
}

TEST_F(StabilisationTest, ATransactionRetainedTwiceIsDamage) {
  chain_.publish_many(2);
  // Revision 2 reuses the transaction ID of revision 0. With the floor at 1 only revisions 1 and 2
  // count, and their IDs differ.
  chain_.publish("tx-0");
  TDB_ASSERT_ERROR(reader_.resolve_retained_history(), ErrorKind::Integrity,
                   "retained history repeats a transaction ID");
  chain_.set_floor(1);
  EXPECT_EQ(reader_.resolve_retained_history().value()->transaction_ids(),
            (std::set<std::string>{"tx-0", "tx-1"}))
      << "once the first one is no longer retained";
}

TEST_F(StabilisationTest, APoisonedCacheIsReportedAsItIs) {
  chain_.publish_many(1);
  testing_poison_history_cache(*reader_.history_cache());
  TDB_ASSERT_ERROR(reader_.resolve_retained_history(), ErrorKind::Unavailable,
                   "retained-history cache lock is poisoned");
  // Resolving a single revision reports the poisoned lock too, even though that revision exists in
  // the bucket.
  TDB_ASSERT_ERROR(reader_.resolve_revision(chain_.revision(0)), ErrorKind::Unavailable,
                   "retained-history cache lock is poisoned");
}

TEST_F(StabilisationTest, OtherBucketErrorsReturnAtOnce) {
  chain_.publish_many(2);
  const TessoraDbRuntimeError down(ErrorKind::StorageUnavailable, "bucket unreachable");
  bucket_->fail_call(BucketOperation::Get, 1, down,
                     wire_records::proof_key(*chain_.proof(1)).value());
  // Unlike a damaged proof, a failed read of the proof does not lead to the walk. The error comes
  // back unchanged, and the single head read and single object read show that there was neither a
  // retry nor a fallback.
  EXPECT_EQ(reader_.resolve_retained_history().error(), down);
  EXPECT_EQ(bucket_->calls(BucketOperation::HeadGet), 1u);
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 1u);
}

TEST_F(StabilisationTest, RetentionClassifiesAbsentObjects) {
  chain_.publish_many(3);
  chain_.set_floor(1);
  // Revision 0 is still stored at this point, so it is the floor that makes it retired, not a
  // missing object.
  TDB_ASSERT_ERROR(
      reader_.retained_revision(chain_.revision(0)), ErrorKind::HistoryRetired,
      "revision is outside retained history: " + std::string(chain_.revision(0).text()));
  EXPECT_EQ(reader_.retained_revision(chain_.revision(1)).value()->digest, chain_.revision(1));

  // The retired revision's objects are gone; a retained one lost its manifest.
  remove_revision(0);
  // The manifest's key is derived from the digest inside the revision record, so the revision has
  // to be decoded first.
  const auto manifest_of = [&](std::size_t number) {
    return wire_records::manifest_key(wire_records::decode_revision(chain_.revision_bytes(number))
                                          .value()
                                          .manifest_digest())
        .value();
  };
  TDB_ASSERT_OK(inner_->remove(manifest_of(2)));
  // Both lookups here meet a missing object, and the floor decides what that means: revision 0
  // lies below it and is retired, while revision 2 is retained and must be complete, so its loss
  // is damage.
  TDB_ASSERT_ERROR(
      reader_.resolve_revision_lazily(chain_.revision(0)), ErrorKind::HistoryRetired,
      "revision is outside retained history: " + std::string(chain_.revision(0).text()));
  TDB_ASSERT_ERROR(reader_.resolve_revision_lazily(chain_.revision(2)), ErrorKind::Integrity,
                   "retained revision snapshot metadata is missing");
  TDB_ASSERT_ERROR(
      reader_.resolve_retained_revision(chain_.revision(0)), ErrorKind::HistoryRetired,
      "revision is outside retained history: " + std::string(chain_.revision(0).text()));
  TDB_ASSERT_OK(reader_.resolve_retained_revision(chain_.revision(1)));

  EXPECT_EQ(reader_.retained_transaction_ids().value(), (std::set<std::string>{"tx-1", "tx-2"}));
  // A path leaves out its start and includes its end: from 1 to 2 it holds revision 2 alone.
  const auto path = reader_.resolve_path(chain_.revision(1), chain_.revision(2)).value();
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path.front()->digest, chain_.revision(2));
}

TEST_F(StabilisationTest, APublishedRevisionExtendsTheVerifiedHistory) {
  chain_.publish_many(2);
  const auto before = reader_.stabilize_retained_history(std::nullopt).value();
  chain_.publish();
  const CellObservation after = observe_cells(*inner_).value();
  Revision published = wire_records::decode_revision(chain_.revision_bytes(2)).value();
  // Preparing takes the cells seen before and after the publication together with the new
  // revision; nothing is expected of the cache until record_publication receives the result.
  auto prepared = reader_
                      .prepare_publication_cache(before.observation, after, chain_.revision(2),
                                                 std::move(published))
                      .value();
  ASSERT_TRUE(prepared.has_value());
  TDB_ASSERT_OK(reader_.record_publication(std::move(prepared)));
  bucket_->reset_counts();
  EXPECT_EQ(digests_of(reader_.resolve_retained_history().value()), newest_first(2, 0));
  // No object read at all: revision 2 comes from the recorded publication and revisions 1 and 0
  // from the history verified before it.
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 0u);
}

}  // namespace
}  // namespace tessoradb::runtime
