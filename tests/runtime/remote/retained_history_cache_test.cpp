// The retained-history cache: what it holds for which cells, the path
// between two retained revisions, opened recipe lists, the two-step update
// around a publication and its poisoned lock.
#include "runtime/remote/retained_history_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/domain_values.hpp"
#include "support/revision_chain.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

class RetainedHistoryCacheTest : public ::testing::Test {
 protected:
  // Decodes a new object from the published bytes at each call. Two calls for one number give
  // equal values at different addresses, so tests that expect a cache hit cannot pass merely by
  // handing in the same pointer.
  SharedRemoteRevision revision(std::size_t number) const {
    return std::make_shared<const RemoteRevision>(
        RemoteRevision{chain_.revision(number),
                       wire_records::decode_revision(chain_.revision_bytes(number)).value()});
  }

  // Reads the bucket as it stands at the call. Tests that need the state before a publication must
  // keep the result in a variable, since a later call sees the new head.
  CellObservation cells() const { return observe_cells(*bucket_).value(); }

  // The history of the current cells: revision `newest` down to `oldest`.
  SharedRemoteHistory history(std::size_t newest, std::size_t oldest) const {
    std::vector<SharedRemoteRevision> revisions;
    // Builds the list newest first. The comparison uses the value before the decrement: for newest
    // 3 and oldest 1 it tests 4, 3 and 2 and pushes 3, 2 and 1. With oldest 0 the counter wraps
    // only after the loop has ended.
    for (std::size_t number = newest + 1; number-- > oldest;) revisions.push_back(revision(number));
    return std::make_shared<const RemoteHistory>(
        RemoteHistory::create(cells(), std::move(revisions)).value());
  }

  // The cache takes the set of retained digests beside the history and refuses a set that does not
  // cover it. This helper derives a set that does.
  static std::set<Digest> digests(const SharedRemoteHistory& history) {
    std::set<Digest> out;
    for (const auto& revision : history->revisions()) out.insert(revision->digest);
    return out;
  }

  // Installs the history of the current cells.
  SharedRemoteHistory install(std::size_t newest, std::size_t oldest) {
    // `newest` has to be the current head, because both the history and the installation use the
    // cells as they are now.
    auto verified = history(newest, oldest);
    TDB_ASSERT_OK_OR_THROW(cache_.install(cells(), verified, digests(verified)));
    return verified;
  }

  // GoogleTest's fatal assertions can be used only in functions returning `void`. `install`
  // returns the history, so a failure is thrown instead and still ends the test.
  static void TDB_ASSERT_OK_OR_THROW(const Result<void>& result) {
    if (!result) throw std::runtime_error(result.error().message());
  }

  // Turns revision numbers into digests and the resulting path back into a digest list. An unset
  // `base` asks for the path from genesis; any failure surfaces through `value()`.
  std::vector<Digest> path(const SharedRemoteHistory& history, std::optional<std::size_t> base,
                           std::size_t target) const {
    std::optional<Digest> base_digest;
    if (base) base_digest = chain_.revision(*base);
    std::vector<Digest> out;
    const auto revisions = history->path(base_digest, chain_.revision(target)).value();
    for (const auto& revision : revisions) {
      out.push_back(revision->digest);
    }
    return out;
  }

  // Declared before the chain and the cache, which both take it when they are constructed. The
  // cache's profile and missing key are the identity that the tests match against.
  std::shared_ptr<MemoryBucketStorage> bucket_ = std::make_shared<MemoryBucketStorage>();
  test::RevisionChain chain_{bucket_};
  RetainedHistoryCache cache_{bucket_, SqliteEngineProfile::WalExclusiveV1, std::nullopt};
};

TEST_F(RetainedHistoryCacheTest, ANewCacheKnowsNothing) {
  chain_.publish();
  EXPECT_FALSE(cache_.verified(cells()).value().hit);
  // `nullopt` means that nothing has been verified, as distinct from 0, which means a verified
  // empty history. `latest` and `get` report absence as a successful null pointer, not an error.
  EXPECT_EQ(cache_.retained_revisions().value(), std::nullopt);
  EXPECT_EQ(cache_.latest().value(), nullptr);
  EXPECT_EQ(cache_.get(chain_.revision(0)).value(), nullptr);
}

TEST_F(RetainedHistoryCacheTest, InstallStoresAVerifiedResultOrChangesNothing) {
  const CellObservation empty = cells();
  // A null history is the proper result for a bucket without a head. It is stored as knowledge:
  // the lookup is a hit with no history, which spares a caller from verifying the empty bucket
  // again.
  TDB_ASSERT_OK(cache_.install(empty, nullptr, {}));
  const auto hit = cache_.verified(empty).value();
  EXPECT_TRUE(hit.hit);
  EXPECT_EQ(hit.history, nullptr) << "verified empty";
  EXPECT_EQ(cache_.retained_revisions().value(), 0u);

  chain_.publish_many(3);
  const auto verified = history(2, 0);
  // Cells and history must agree in both directions: cells without a head refuse a history, and
  // cells with a head refuse a null one.
  TDB_ASSERT_ERROR(cache_.install(empty, verified, digests(verified)), ErrorKind::InternalFailure,
                   "verified history disagrees with its cell observation");
  TDB_ASSERT_ERROR(cache_.install(cells(), nullptr, {}), ErrorKind::InternalFailure,
                   "verified history disagrees with its cell observation");
  // The history holds revisions 2, 1 and 0 but the set names only 0, so the two describe different
  // intervals and nothing is installed.
  TDB_ASSERT_ERROR(cache_.install(cells(), verified, {chain_.revision(0)}),
                   ErrorKind::InternalFailure, "verified history cache interval is inconsistent");
  EXPECT_TRUE(cache_.verified(empty).value().hit) << "the refusals left the earlier state";

  TDB_ASSERT_OK(cache_.install(cells(), verified, digests(verified)));
  // The cache answers for one observation at a time. Installing for the new cells means the old
  // ones miss, even though they were verified earlier.
  EXPECT_FALSE(cache_.verified(empty).value().hit);
  EXPECT_EQ(cache_.verified(cells()).value().history, verified);
  EXPECT_EQ(cache_.latest().value(), verified);
  EXPECT_EQ(cache_.retained_revisions().value(), 3u);
  // Compared by value, because `revision(1)` decodes a separate object.
  EXPECT_EQ(*cache_.get(chain_.revision(1)).value(), *revision(1));
}

TEST_F(RetainedHistoryCacheTest, CellsAreTheSameByTheirBytesAlone) {
  chain_.publish_many(2);
  const CellObservation base = cells();
  CellObservation other_decoding = base;
  // Only the decoded head is altered and its bytes stay as they were, so the cells still count as
  // the same.
  other_decoding.head->epoch += 1;
  CellObservation with_floor = base;
  with_floor.floor_bytes = wire_records::encode_floor(chain_.revision(0));
  with_floor.floor = chain_.revision(0);
  CellObservation other_head = base;
  // The reverse case: the decoded head is untouched, but one trailing space in the bytes makes the
  // cells different.
  other_head.head_bytes->push_back(' ');
  CellObservation nothing;

  EXPECT_TRUE(same_cells(base, other_decoding));
  EXPECT_FALSE(same_cells(base, with_floor));
  EXPECT_FALSE(same_cells(base, other_head));
  EXPECT_FALSE(same_cells(base, nothing));
  EXPECT_TRUE(same_cells(nothing, CellObservation{}));
}

TEST_F(RetainedHistoryCacheTest, PathsBetweenRetainedRevisions) {
  chain_.publish_many(4);
  const auto whole = history(3, 0);
  // With revisions 0 to 3 retained and no base, the path is all four, oldest first. A given base
  // is itself left out, so from 1 to 3 the path is 2, 3, and from 2 to 2 it is empty.
  EXPECT_EQ(path(whole, std::nullopt, 3), chain_.revisions()) << "from genesis without a floor";
  EXPECT_EQ(path(whole, 1, 3), (std::vector{chain_.revision(2), chain_.revision(3)}));
  EXPECT_EQ(path(whole, 2, 2), std::vector<Digest>{});
  // Both revisions are retained, so this is not a matter of retirement: the target is an ancestor
  // of the base, and no forward path exists.
  TDB_ASSERT_ERROR(whole->path(chain_.revision(3), chain_.revision(1)), ErrorKind::Integrity,
                   "remote target is not descended from local base");

  chain_.set_floor(1);
  const auto floored = history(3, 1);
  // A missing base would need every revision from genesis on, but revision 0 lies below the floor.
  // Returning just 1 to 3 would silently omit a change, so the request is refused.
  TDB_ASSERT_ERROR(floored->path(std::nullopt, chain_.revision(3)), ErrorKind::HistoryRetired,
                   "rebase base precedes the retained floor");
  TDB_ASSERT_ERROR(floored->path(chain_.revision(0), chain_.revision(3)), ErrorKind::HistoryRetired,
                   "rebase base or target is outside retained history");
  // The target's own absence is reported here, although the missing base would also be refused:
  // whether the target is retained is settled first.
  TDB_ASSERT_ERROR(floored->path(std::nullopt, chain_.revision(0)), ErrorKind::HistoryRetired,
                   "rebase base or target is outside retained history");
  // The floor revision itself is still a valid base, since only the revisions after it are needed.
  EXPECT_EQ(path(floored, 1, 3), (std::vector{chain_.revision(2), chain_.revision(3)}));
}

TEST_F(RetainedHistoryCacheTest, ARecipeListIsOpenedOnceAndOutlivesAReset) {
  chain_.publish_many(2);
  install(1, 0);
  const auto first = cache_.recipes(*revision(1)).value();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().transaction_id(), "tx-1");
  // The argument is a newly decoded object, yet the very same list comes back, so opened lists are
  // found by the revision's identity and not by its address. The counter confirms that no second
  // opening took place.
  EXPECT_EQ(cache_.recipes(*revision(1)).value(), first);
  EXPECT_EQ(cache_.recipe_materializations().value(), 1u);

  // A publication prepared from other cells resets the verified state only.
  CellObservation stale;
  // The observation given is empty while the cache was verified for a head at revision 1. With no
  // history to extend, no promotion results, and the verified state is dropped rather than left to
  // describe superseded cells.
  EXPECT_EQ(cache_.prepare_publication(stale, stale, revision(1)).value(), std::nullopt);
  EXPECT_FALSE(cache_.verified(cells()).value().hit);
  EXPECT_EQ(cache_.recipes(*revision(1)).value(), first);
  EXPECT_EQ(cache_.recipe_materializations().value(), 1u);

  TDB_ASSERT_OK(cache_.invalidate());
  // `first` still owns the old list, so its address cannot be reused and a different pointer
  // proves a new opening. The counter runs on across the invalidation, from 1 to 2.
  EXPECT_NE(cache_.recipes(*revision(1)).value(), first) << "invalidate forgets opened lists";
  EXPECT_EQ(cache_.recipe_materializations().value(), 2u);
}

TEST_F(RetainedHistoryCacheTest, APublicationPromotesTheHistoryOnlyIfNothingCameFirst) {
  const CellObservation empty = cells();
  TDB_ASSERT_OK(cache_.install(empty, nullptr, {}));
  chain_.publish();
  const CellObservation genesis = cells();
  // The first revision is a special case: it has no parent, and the history it extends is the
  // verified empty one. Without the installation above there would be nothing to promote.
  auto promotion = cache_.prepare_publication(empty, genesis, revision(0)).value();
  ASSERT_TRUE(promotion.has_value());
  EXPECT_TRUE(cache_.verified(empty).value().hit) << "preparing changes nothing";
  // Only the commit makes the prepared history visible, so a caller can prepare before the outcome
  // is known and drop the result if the publication fails.
  TDB_ASSERT_OK(cache_.commit_publication(std::move(promotion)));
  ASSERT_EQ(cache_.retained_revisions().value(), 1u);

  chain_.publish();
  const CellObservation child = cells();
  promotion = cache_.prepare_publication(genesis, child, revision(1)).value();
  ASSERT_TRUE(promotion.has_value());
  TDB_ASSERT_OK(cache_.commit_publication(std::move(promotion)));
  const auto promoted = cache_.verified(child).value();
  ASSERT_TRUE(promoted.hit);
  // The new revision goes to the front and the earlier history is kept behind it, so both
  // transaction IDs are found without reading the older revision again.
  EXPECT_EQ(promoted.history->revisions().front()->digest, chain_.revision(1));
  EXPECT_EQ(promoted.history->transaction_ids(), (std::set<std::string>{"tx-0", "tx-1"}));
  EXPECT_TRUE(promoted.history->holds_transaction_id("tx-0"));
  EXPECT_FALSE(promoted.history->holds_transaction_id("tx-2"));
  EXPECT_EQ(cache_.retained_revisions().value(), 2u);
  EXPECT_FALSE(cache_.verified(genesis).value().hit);

  // An invalidation or installation between the two halves wins.
  chain_.publish();
  promotion = cache_.prepare_publication(child, cells(), revision(2)).value();
  ASSERT_TRUE(promotion.has_value());
  TDB_ASSERT_OK(cache_.invalidate());
  // The commit succeeds but has no effect. Had the promotion been applied, three revisions would
  // be retained; `nullopt` shows that the invalidation stands and the next use must verify again.
  TDB_ASSERT_OK(cache_.commit_publication(std::move(promotion)));
  EXPECT_EQ(cache_.retained_revisions().value(), std::nullopt);
}

TEST_F(RetainedHistoryCacheTest, InconsistentPublicationsAreRefused) {
  chain_.publish_many(2);
  // Installation and observation must both precede the third publication; afterwards the cells
  // would name revision 2, and the cache would not match what the test calls observed.
  const CellObservation observed = [&] {
    install(1, 0);
    return cells();
  }();
  chain_.publish();
  const CellObservation next = cells();

  // A publication may replace the head alone. The floor's bytes and decoded value are both set, so
  // this is a consistent observation whose only fault is a floor that was not there before.
  CellObservation floor_moved = next;
  floor_moved.floor_bytes = wire_records::encode_floor(chain_.revision(0));
  floor_moved.floor = chain_.revision(0);
  TDB_ASSERT_ERROR(cache_.prepare_publication(observed, floor_moved, revision(2)),
                   ErrorKind::Integrity, "publication changed the retention floor");
  // Revision 0 has no parent, which is valid only when the bucket was empty before; here the
  // observed head already names revision 1.
  TDB_ASSERT_ERROR(cache_.prepare_publication(observed, next, revision(0)), ErrorKind::Integrity,
                   "child publication has no retained parent");
  CellObservation headless = next;
  headless.head.reset();
  TDB_ASSERT_ERROR(cache_.prepare_publication(observed, headless, revision(2)),
                   ErrorKind::Integrity, "publication replacement has no head");
  CellObservation cleaning = next;
  // The head names the right revision, but a head in the cleaning state is not what a publication
  // produces, so it is refused just like a wrong name.
  cleaning.head->state = HeadState::Cleaning;
  TDB_ASSERT_ERROR(cache_.prepare_publication(observed, cleaning, revision(2)),
                   ErrorKind::Integrity,
                   "publication replacement does not name the prepared revision");
  EXPECT_TRUE(cache_.verified(observed).value().hit) << "refusals change nothing";

  // A revision whose parent is not the verified head: no promotion, reset.
  EXPECT_EQ(cache_.prepare_publication(observed, next, revision(1)).value(), std::nullopt);
  EXPECT_FALSE(cache_.verified(observed).value().hit);
}

// The new revision's identifiers are merged into the history's: one the
// history already holds, whether it sorts before, between or after the
// others, is refused, and the cache keeps what it held.
class RepeatedTransactionTest : public RetainedHistoryCacheTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(RepeatedTransactionTest, APublicationRepeatingARetainedTransactionIsRefused) {
  chain_.publish("tx-0");
  chain_.publish("tx-1");
  chain_.publish("tx-2");
  install(2, 0);
  const CellObservation observed = cells();
  // The parameter is one of the three IDs already retained. The new revision is a proper child in
  // every other respect, so the repeated ID is the only ground for refusal.
  chain_.publish(GetParam());
  TDB_ASSERT_ERROR(cache_.prepare_publication(observed, cells(), revision(3)),
                   ErrorKind::Integrity, "published revision repeats a transaction ID");
  const auto kept = cache_.verified(observed).value();
  ASSERT_TRUE(kept.hit);
  EXPECT_EQ(kept.history->transaction_ids(), (std::set<std::string>{"tx-0", "tx-1", "tx-2"}));
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, RepeatedTransactionTest,
                         ::testing::Values("tx-0", "tx-1", "tx-2"));

// The holder hands out the one cache while the identity asked for stays
// the same, so what a use verified serves the next; another bucket,
// profile or key gets a cache of its own, which is kept from then on.
TEST(RetainedHistoryCacheHolder, KeepsTheCacheOfTheIdentityLastAskedFor) {
  RetainedHistoryCacheHolder holder;
  auto bucket = std::make_shared<MemoryBucketStorage>();
  const auto profile = SqliteEngineProfile::WalExclusiveV1;
  auto first = holder.for_identity(bucket, profile, std::nullopt).value();
  ASSERT_NE(first, nullptr);
  // The bucket is compared by address, so another storage object is another identity even if its
  // contents are equal.
  EXPECT_TRUE(first->matches(bucket.get(), profile, std::nullopt));
  EXPECT_EQ(holder.for_identity(bucket, profile, std::nullopt).value(), first);

  struct Row {
    const char* name;
    std::shared_ptr<MemoryBucketStorage> bucket;
    SqliteEngineProfile profile;
    std::optional<wire::EncryptionKey> key;
  };
  // Each row departs from the first identity in a single field, so a holder that overlooked that
  // field would hand back a cache it should not.
  const Row rows[] = {
      {"another bucket", std::make_shared<MemoryBucketStorage>(), profile, std::nullopt},
      {"another profile", bucket, SqliteEngineProfile::RollbackV1, std::nullopt},
      {"a key", bucket, profile, test::chain_key()},
  };
  // Holding the previous cache keeps it alive while its successor is created. Its address
  // therefore cannot be reused, and the inequality check below is dependable.
  std::shared_ptr<RetainedHistoryCache> last = first;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto other = holder.for_identity(row.bucket, row.profile, row.key).value();
    EXPECT_NE(other, last);
    EXPECT_TRUE(other->matches(row.bucket.get(), row.profile, row.key));
    // Asking a second time shows that the replacement was stored and not just built for the one
    // call.
    EXPECT_EQ(holder.for_identity(row.bucket, row.profile, row.key).value(), other);
    last = other;
  }
}

TEST_F(RetainedHistoryCacheTest, APoisonedLockMakesTheCacheUnavailableForGood) {
  auto other_bucket = std::make_shared<MemoryBucketStorage>();
  EXPECT_TRUE(cache_.matches(bucket_.get(), SqliteEngineProfile::WalExclusiveV1, std::nullopt));
  EXPECT_FALSE(
      cache_.matches(other_bucket.get(), SqliteEngineProfile::WalExclusiveV1, std::nullopt));
  EXPECT_FALSE(cache_.matches(bucket_.get(), SqliteEngineProfile::RollbackV1, std::nullopt));
  EXPECT_FALSE(
      cache_.matches(bucket_.get(), SqliteEngineProfile::WalExclusiveV1, test::chain_key()));

  testing_poison_history_cache(cache_);
  // Both a read and an invalidation are tried, twice over, since neither the failure itself nor
  // dropping the contents may bring the cache back into use.
  for (int n = 0; n < 2; ++n) {
    TDB_ASSERT_ERROR(cache_.verified(cells()), ErrorKind::Unavailable,
                     "retained-history cache lock is poisoned");
    TDB_ASSERT_ERROR(cache_.invalidate(), ErrorKind::Unavailable,
                     "retained-history cache lock is poisoned");
  }
}

// Each revision lists its ids in commit order; the history's list is every
// retained id in byte order, merged from the revisions' own orders.
TEST(RemoteHistoryIds, RetainedIdsAreInByteOrderAcrossRevisions) {
  using test::digest_of_char;
  // The lists are deliberately unsorted, and one is empty. In byte order "tx-10" precedes "tx-9",
  // because '1' is below '9', and "\xff" comes after "z", which holds only if bytes are compared
  // as unsigned.
  const std::vector<std::vector<std::string>> ids_per_revision = {
      {"m", "c", "x2", "\xff", "tx-10"}, {"b", "z", "c2", "tx-9"}, {}, {"a", "y", "tx-1"}};
  std::vector<SharedRemoteRevision> revisions;
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < ids_per_revision.size(); ++n) {
    // The revisions have no parents and carry an arbitrary sealed payload: merging needs neither a
    // linked chain nor opened recipes, as the IDs are stored outside the payload.
    auto revision = Revision::create(std::nullopt, digest_of_char('a'), digest_of_char('b'), "c",
                                     SqliteEngineProfile::RollbackV1, digest_of_char('d'), n,
                                     ids_per_revision[n], RecipePayload::sealed({1, 2, 3}), {});
    ASSERT_TRUE(revision) << revision.error().debug_string();
    revisions.push_back(std::make_shared<const RemoteRevision>(
        RemoteRevision{digest_of_char(static_cast<char>('0' + n)), std::move(*revision)}));
    for (const auto& id : revisions.back()->revision.transaction_ids()) {
      expected.push_back(id.str());
    }
  }
  // `std::string` compares its characters as unsigned bytes, so a plain sort gives the expected
  // order for all twelve IDs, from "a" to "\xff".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(RemoteHistory::sorted_transaction_ids(revisions).texts(), expected);
}

}  // namespace
}  // namespace tessoradb::runtime
