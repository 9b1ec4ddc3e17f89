// Publication over an in-memory bucket whose calls are scripted: what a
// publication uploads, when it refuses before touching the bucket, how it
// spends its four attempts, and what it answers once they are used up.
#include "runtime/sync/publication.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan_test_support.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/published_objects.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime::publication_test {
namespace {

using namespace test_plan;
using test::BucketOperation;

constexpr auto kProfile = SqliteEngineProfile::RollbackV1;
const ClientId kClient = *ClientId::parse(std::string_view("client-1"));

const std::string kNotTheBase = "remote head is not the prepared base";
const std::string kRetryLimit = "publication retry limit was exhausted";

// Gives a well-formed digest for revisions that exist in name alone, such as "winner" and
// "foreign" below: no object with that name is stored in the bucket by these tests.
Digest named(std::string_view text) {
  return Digest::of(std::string(text));
}

// The full object key as text, the form in which the scripted bucket's per-object call counts are
// asked for.
std::string piece_object(const Digest& digest) {
  return wire_records::piece_key(digest).value().str();
}

// One bucket, the pages of seeds 1 to 9 held locally, and prepared syncs of
// a small history: a genesis of two pages, then children that each
// rewrite one page.
struct Remote {
  // The same storage is reachable two ways. Publishers go through `bucket`, where calls are
  // counted and hooks run; the tests inspect and alter state through `inner`, which does neither.
  // A hook that changed the head through `bucket` would trigger itself and spoil the counts.
  std::shared_ptr<MemoryBucketStorage> inner = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<test::ScriptedBucket> bucket = std::make_shared<test::ScriptedBucket>(inner);
  std::shared_ptr<MapPieceSource> pieces = std::make_shared<MapPieceSource>();

  Remote() {
    for (std::uint8_t seed = 1; seed <= 9; ++seed) pieces->pages[page_digest(seed)] = page(seed);
  }

  // Makes a new publisher over the shared bucket with a read and a write concurrency of 4. A test
  // that depends on what a publisher remembers between exchanges must keep one context instead of
  // calling this again.
  publication::Publisher context(bool verify_existing = false) const {
    return publication::Publisher::with_platform_transfers(bucket, kProfile, std::nullopt, 4,
                                                                 4, verify_existing)
        .value();
  }

  // Builds the sync the way a client would: snapshot, then manifest and plan from that snapshot,
  // then the prepared sync that shares the plan. `base_pieces` must be the page list of revision
  // `base`, because the commits' images are laid over it; a wrong list would describe another
  // database.
  PreparedSync prepare(std::optional<Digest> base, const std::vector<Digest>& base_pieces,
                       std::vector<LocalCommit> commits) const {
    PrefixSnapshot snapshot = snapshot_of(std::move(base), base_pieces, std::move(commits));
    std::string name = "prefix";
    for (const LocalCommit& commit : snapshot.commits) {
      name += " " + std::string(commit.transaction_id().text());
    }
    // The identifier is derived from the transaction ids alone, "prefix tx-1" for the default
    // genesis, so preparing the same history twice gives the same identifier. The base revision
    // does not enter into it.
    const Digest identifier = Digest::of(name);
    auto plan = publication::make_publication_plan(
        identifier, snapshot, wire_records::build_manifest(snapshot.piece_digests), kClient,
        kProfile, std::nullopt);
    EXPECT_TRUE(plan) << plan.error().debug_string();
    auto made =
        PreparedSync::create(identifier, std::move(snapshot), kClient, kProfile, std::nullopt,
                             pieces, std::make_shared<const PublicationPlan>(std::move(*plan)));
    EXPECT_TRUE(made) << made.error().debug_string();
    return std::move(*made);
  }

  // Pages 1 and 2, by `transaction`.
  PreparedSync genesis(const std::string& transaction = "tx-1") const {
    return prepare(std::nullopt, {},
                   {make_commit(1, transaction, 0, 2, {{0, page_digest(1)}, {1, page_digest(2)}})});
  }
  // Page 1 becomes page 3 over the genesis.
  PreparedSync child(const Digest& base, const std::string& transaction = "tx-2") const {
    return prepare(base, {page_digest(1), page_digest(2)},
                   {make_commit(2, transaction, 2, 2, {{1, page_digest(3)}})});
  }

  // Publishes, failing the test unless the outcome is Published.
  std::optional<PublishedSync> publish(const PreparedSync& prepared) const {
    auto context = this->context();
    auto outcome = context.exchange(prepared);
    EXPECT_TRUE(outcome) << outcome.error().debug_string();
    if (!outcome) return std::nullopt;
    const auto* published = std::get_if<PublishedSync>(&*outcome);
    // The conflict is read out of the variant only when the expectation fails, because the
    // streamed message is not evaluated otherwise.
    EXPECT_NE(published, nullptr) << std::get<SyncConflict>(*outcome).debug_string();
    if (published == nullptr) return std::nullopt;
    return *published;
  }

  // Rewrites the head behind the publisher's back.
  void set_head(const Head& head) const {
    auto current = inner->head_get();
    CellExpectation expected;
    if (current) expected.emplace(*current);
    ASSERT_TRUE(inner->head_swap(expected, wire_records::encode_head(head).value()).value());
  }
};

TEST(Publication, AGenesisAndItsChildrenEachExtendTheProofAndUploadOnlyWhatChanged) {
  Remote remote;
  const PreparedSync genesis = remote.genesis();
  const PublishedSync first = remote.publish(genesis).value();
  const Digest& g = genesis.plan()->revision_digest();
  // The expected value has a null plan although the real one does not, as the next check shows.
  // Equality therefore leaves the plan out, and it has to be compared separately.
  EXPECT_EQ(first, (PublishedSync{genesis.identifier(),
                                  std::nullopt,
                                  g,
                                  {*TransactionId::parse(std::string_view("tx-1"))},
                                  0,
                                  nullptr}));
  EXPECT_EQ(first.plan, genesis.plan());
  EXPECT_EQ(first.debug_string(),
            "PublishedSync { identifier: " + std::string(genesis.identifier().text()) +
                ", base_revision: none, revision: " + std::string(g.text()) +
                ", transaction_ids: [tx-1], head_epoch: 0 }");
  // The proof digest is taken from the head itself, so this comparison pins revision, epoch and
  // state only. What the proof lists is checked by the next line.
  EXPECT_EQ(test::read_head(*remote.inner),
            (Head{g, 0, HeadState::Open, test::read_head(*remote.inner)->ancestry_proof}));
  EXPECT_EQ(test::head_proof_revisions(*remote.inner), std::vector<Digest>{g});

  // Drops the genesis's uploads from the counts, so that the five puts below belong to the child
  // alone. Page 1 is not among them because the base already stores it.
  remote.bucket->reset_counts();
  const PreparedSync child = remote.child(g);
  const PublishedSync second = remote.publish(child).value();
  const Digest& c = child.plan()->revision_digest();
  EXPECT_EQ(second.base_revision, g);
  EXPECT_EQ(second.revision, c);
  // The new page, the one changed chunk, the proof, the manifest, the
  // revision.
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Put), 5u);
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Put, piece_object(page_digest(3))), 1u);

  // The base list is now the child's, {1, 3}, and index 0 is rewritten with page 4. The proof must
  // then list all three revisions, oldest first.
  const PreparedSync third = remote.prepare(c, {page_digest(1), page_digest(3)},
                                            {make_commit(3, "tx-3", 2, 2, {{0, page_digest(4)}})});
  remote.publish(third);
  EXPECT_EQ(test::head_proof_revisions(*remote.inner),
            (std::vector<Digest>{g, c, third.plan()->revision_digest()}));
  EXPECT_EQ(test::unreachable_objects(remote.inner, kProfile, std::nullopt), "");
}

TEST(Publication, ARepeatedPublicationAnswersPublishedWithoutUploading) {
  for (const bool verify_existing : {false, true}) {
    SCOPED_TRACE(verify_existing ? "verifying the existing publication" : "trusting the head");
    Remote remote;
    const PreparedSync genesis = remote.genesis();
    const PublishedSync first = remote.publish(genesis).value();
    // The second exchange comes from a fresh publisher, so it can recognise its own revision only
    // from the bucket. Zero puts and zero swaps then mean the head, including its epoch, was left
    // untouched.
    remote.bucket->reset_counts();
    auto context = remote.context(verify_existing);
    auto again = context.exchange(genesis);
    ASSERT_TRUE(again) << again.error().debug_string();
    EXPECT_EQ(std::get<PublishedSync>(*again), first);
    EXPECT_EQ(remote.bucket->calls(BucketOperation::Put), 0u);
    EXPECT_EQ(remote.bucket->calls(BucketOperation::HeadSwap), 0u);
  }
}

TEST(Publication, AHeadThatIsNotTheBaseIsRefusedBeforeAnyUpload) {
  struct Case {
    const char* name;
    // What the bucket holds before the prepared sync is published.
    bool genesis_published;
    bool other_genesis_published;
    bool cleaning;
    // The prepared sync builds on the genesis (else it is a genesis).
    bool prepared_with_base;
    std::optional<ErrorKind> error;
    std::string reason;
    bool names_other_head;
  };
  // In order: an empty bucket gives a conflict without remote fields, a foreign genesis gives a
  // conflict carrying that head's revision and epoch, and a cleaning head gives an error instead
  // of a conflict, since the base itself still matches.
  const std::vector<Case> cases = {
      // The bucket lost the base: the reason names it (filled in below).
      {"no head, prepared with a base", false, false, false, true, std::nullopt, "", false},
      {"another client's genesis, prepared without base", false, true, false, false, std::nullopt,
       kNotTheBase, true},
      {"head on the base in a cleaning tenure", true, false, true, true, ErrorKind::SyncDeferred,
       "remote head is in a cleaning tenure", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remote remote;
    // The digest comes from the plan and needs no publication, because the same history encodes to
    // the same record. The first case uses this to build a child on a base the bucket has never
    // held.
    const Digest g = remote.genesis().plan()->revision_digest();
    std::optional<Head> other;
    if (c.genesis_published) remote.publish(remote.genesis());
    if (c.other_genesis_published) {
      remote.publish(remote.genesis("tx-other"));
      other = test::read_head(*remote.inner);
    }
    if (c.cleaning) {
      // Only the state changes; revision and epoch stay those of the base, so the tenure is the
      // one thing that can cause the refusal.
      Head head = *test::read_head(*remote.inner);
      head.state = HeadState::Cleaning;
      remote.set_head(head);
    }
    remote.bucket->reset_counts();
    const PreparedSync prepared = c.prepared_with_base ? remote.child(g) : remote.genesis();
    auto context = remote.context();
    auto outcome = context.exchange(prepared);
    // Checked before the branches below, so it covers the refusals by error as well as the
    // conflicts.
    EXPECT_EQ(remote.bucket->calls(BucketOperation::Put), 0u);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), *c.error);
      EXPECT_EQ(outcome.error().message(), c.reason);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().debug_string();
    const std::string reason =
        c.reason.empty() ? "remote bucket no longer holds base revision " + g.text() : c.reason;
    SyncConflict expected{prepared.identifier(), prepared.base_revision(), std::nullopt,
                          std::nullopt, reason};
    if (c.names_other_head) {
      expected.remote_revision = other->revision;
      expected.remote_epoch = other->epoch;
    }
    EXPECT_EQ(std::get<SyncConflict>(*outcome), expected);
  }
}

TEST(Publication, AStagedWinnerOrAForeignIdentityIsAnsweredWithoutBucketAccess) {
  Remote remote;
  // The conflict must repeat the staged revision and the epoch 7. The bucket is empty here, so
  // neither value could have come from a head.
  const PreparedSync staged = remote.genesis().with_staged_winner(named("winner"), 7);
  auto context = remote.context();
  auto outcome = context.exchange(staged);
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  EXPECT_EQ(std::get<SyncConflict>(*outcome),
            (SyncConflict{staged.identifier(), std::nullopt, named("winner"), 7,
                          "a conflict resolution was interrupted; resolve_conflict() completes "
                          "it"}));

  // Each round differs from the prepared sync in one part of the identity: first the engine
  // profile, then the encryption key. Either mismatch is enough to be refused.
  for (const bool keyed : {false, true}) {
    auto foreign = publication::Publisher::with_platform_transfers(
                       remote.bucket, keyed ? kProfile : SqliteEngineProfile::WalExclusiveV1,
                       keyed ? std::optional(key_bytes(1)) : std::nullopt, 1, 1, false)
                       .value();
    auto refused = foreign.exchange(remote.genesis());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.error().message(), "exchange context belongs to another remote identity");
  }
  // Nothing was published in this test, so the zero covers building the publishers as well as all
  // three exchanges.
  EXPECT_EQ(remote.bucket->total_calls(), 0u);
}

TEST(Publication, APrefixTransactionAlreadyRetainedIsACollisionNamingTheSmallestId) {
  Remote remote;
  const PreparedSync genesis =
      remote.prepare(std::nullopt, {},
                     {make_commit(1, "tx-b", 0, 2, {{0, page_digest(1)}, {1, page_digest(2)}}),
                      make_commit(2, "tx-a", 2, 2, {{0, page_digest(4)}})});
  remote.publish(genesis);
  // The base matches the head, {4, 2} being the pages the genesis ends with, so only the ids can
  // cause a refusal. "tx-c" is new; "tx-b" comes before "tx-a" in both the history and this
  // prefix, yet "tx-a" is named because it sorts first.
  const PreparedSync replayed =
      remote.prepare(genesis.plan()->revision_digest(), {page_digest(4), page_digest(2)},
                     {make_commit(3, "tx-c", 2, 2, {{1, page_digest(3)}}),
                      make_commit(4, "tx-b", 2, 2, {{0, page_digest(5)}}),
                      make_commit(5, "tx-a", 2, 2, {{0, page_digest(6)}})});
  remote.bucket->reset_counts();
  auto context = remote.context();
  auto outcome = context.exchange(replayed);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::IdentityCollision);
  EXPECT_EQ(outcome.error().message(), "identity collision: tx-a");
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Put), 0u);
}

// Against a history of many ids: the smallest colliding id of the prefix is
// named wherever it and the others stand, and ids that fall between held
// ones, or past either end, do not collide.
TEST(Publication, CollisionsAreFoundAcrossALongRetainedHistory) {
  constexpr int kHeld = 40;
  std::vector<LocalCommit> held;
  for (int n = 0; n < kHeld; ++n) {
    // The zero padding makes text order equal to numeric order, "h-00" to "h-39", which the cases
    // below rely on when they speak of the smallest id.
    const std::string id = (n < 10 ? "h-0" : "h-") + std::to_string(n);
    // The first commit creates both pages and the others rewrite page 0 with seed n + 10, so the
    // last one, n = 39, leaves seed 49 there.
    held.push_back(n == 0 ? make_commit(1, id, 0, 2, {{0, page_digest(1)}, {1, page_digest(2)}})
                          : make_commit(static_cast<std::uint64_t>(n + 1), id, 2, 2,
                                        {{0, page_digest(static_cast<std::uint8_t>(n + 10))}}));
  }
  struct Case {
    std::vector<std::string> ids;
    const char* collision;
  };
  // "a-0" sorts before "h-39" but is not held, so it is not named. "h-390", "h-170" and "h-1"
  // share a beginning with held ids without being one, so whole ids must be compared. In the last
  // case "a" lies before the history, "h-10a" between "h-10" and "h-11", and "h-395", "h-4" and
  // "zz" after "h-39".
  for (const Case& c : {
           Case{{"z-1", "h-39", "a-0"}, "h-39"},
           Case{{"h-20", "h-05", "h-33"}, "h-05"},
           Case{{"h-05x", "h-00", "h-38"}, "h-00"},
           Case{{"h-00", "h-01", "h-02"}, "h-00"},
           Case{{"h-17", "h-390", "h-170", "h-1"}, "h-17"},
           Case{{"a", "h-10a", "h-395", "h-4", "zz"}, nullptr},
       }) {
    SCOPED_TRACE(c.ids.front() + (c.collision ? std::string(" -> ") + c.collision : ""));
    Remote remote;
    // Covers the seeds of the history, 11 to 49, and those of the replayed commits, which start at
    // 141 for sequence 41. The two ranges do not meet, so every replayed commit brings new page
    // content.
    for (int seed = 10; seed < 200; ++seed) {
      const auto byte = static_cast<std::uint8_t>(seed);
      remote.pieces->pages[page_digest(byte)] = page(byte);
    }
    const PreparedSync genesis = remote.prepare(std::nullopt, {}, held);
    remote.publish(genesis);
    std::vector<LocalCommit> commits;
    std::uint64_t sequence = kHeld + 1;
    for (const std::string& id : c.ids) {
      commits.push_back(make_commit(sequence, id, 2, 2,
                                    {{0, page_digest(static_cast<std::uint8_t>(sequence + 100))}}));
      ++sequence;
    }
    // Seed kHeld + 9 = 49 is what the last held commit left in page 0, so this list matches the
    // base revision.
    const PreparedSync replayed = remote.prepare(
        genesis.plan()->revision_digest(), {page_digest(static_cast<std::uint8_t>(kHeld + 9)), page_digest(2)}, commits);
    auto context = remote.context();
    auto outcome = context.exchange(replayed);
    // The case without a collision must publish over the same kind of base, which shows that the
    // ids are what stops the others.
    if (c.collision == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().debug_string();
      EXPECT_TRUE(std::holds_alternative<PublishedSync>(*outcome));
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::IdentityCollision);
    EXPECT_EQ(outcome.error().message(), std::string("identity collision: ") + c.collision);
  }
}

// Every lost swap leaves the head on the base revision with a new epoch;
// the last one may instead leave another client's revision there.
TEST(Publication, FourLostSwapsDeferUnlessSomeoneElsePublished) {
  struct Case {
    const char* name;
    bool last_swap_loses_to_another_revision;
  };
  for (const Case& c : {Case{"the head stays on the base", false},
                        Case{"another revision wins the last swap", true}}) {
    SCOPED_TRACE(c.name);
    Remote remote;
    const PreparedSync genesis = remote.genesis();
    remote.publish(genesis);
    const Head base_head = *test::read_head(*remote.inner);
    const Head foreign{named("foreign"), 9, HeadState::Open, std::nullopt};
    int swaps = 0;
    // Runs just before the publisher's swap and moves the head under it, so the expected cell is
    // stale and the swap loses. The head is read afresh each time, taking the epoch from 0 to 1,
    // 2, 3 and so on while the revision stays the base.
    remote.bucket->before_each([&](const test::BucketCall& call) {
      if (call.operation != BucketOperation::HeadSwap) return;
      Head moved = *test::read_head(*remote.inner);
      ++moved.epoch;
      // The increment stands on the left of the && so that it runs on each swap in both cases;
      // `swaps` is also the attempt count checked below.
      remote.set_head(++swaps == 4 && c.last_swap_loses_to_another_revision ? foreign : moved);
    });
    const PreparedSync child = remote.child(genesis.plan()->revision_digest());
    auto context = remote.context();
    auto outcome = context.exchange(child);
    EXPECT_EQ(swaps, 4);
    if (c.last_swap_loses_to_another_revision) {
      ASSERT_TRUE(outcome) << outcome.error().debug_string();
      // The foreign revision has no object in the bucket; the conflict takes its name and epoch 9
      // from the head.
      EXPECT_EQ(std::get<SyncConflict>(*outcome),
                (SyncConflict{child.identifier(), base_head.revision, foreign.revision,
                              foreign.epoch, kRetryLimit}));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), ErrorKind::SyncDeferred);
      EXPECT_EQ(outcome.error().message(), kRetryLimit);
      EXPECT_EQ(test::read_head(*remote.inner)->revision, base_head.revision);
    }
  }
}

TEST(Publication, AHeadWhoseEpochMovedUnderTheSameRevisionGetsEveryObjectUploadedAgain) {
  Remote remote;
  const PreparedSync genesis = remote.genesis();
  remote.publish(genesis);
  const Digest g = genesis.plan()->revision_digest();
  // The page the child keeps from its base is no longer held locally: a
  // complete upload must fetch it from the base revision.
  const PreparedSync child = remote.child(g);
  // Must follow the genesis's publication, which uploads page 1 from the local pieces.
  remote.pieces->pages.erase(page_digest(1));
  bool bumped = false;
  remote.bucket->before_each([&](const test::BucketCall& call) {
    // Only the first swap is disturbed. The second finds the head as the publisher last read it
    // and wins, which ends the exchange as published.
    if (call.operation != BucketOperation::HeadSwap || bumped) return;
    bumped = true;
    Head head = *test::read_head(*remote.inner);
    head.epoch = 1;
    remote.set_head(head);
  });
  remote.bucket->reset_counts();
  auto context = remote.context();
  auto outcome = context.exchange(child);
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  // The head keeps the epoch the hook gave it: publishing replaces the revision and does not
  // advance the epoch.
  EXPECT_EQ(std::get<PublishedSync>(*outcome).head_epoch, 1u);
  EXPECT_EQ(remote.bucket->calls(BucketOperation::HeadSwap), 2u);
  // The first attempt uploads the new page 3 alone; the second, complete one uploads pages 1 and
  // 3. That makes one put for page 1 and two for page 3.
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Put, piece_object(page_digest(1))), 1u);
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Put, piece_object(page_digest(3))), 2u);
  // A lower bound, because a chunk the first attempt already stored is put again by the second.
  for (const EncodedChunk& chunk : child.plan()->all_chunks()) {
    EXPECT_GE(remote.bucket->calls(BucketOperation::Put,
                                   wire_records::chunk_key(chunk.digest).value().str()),
              1u);
  }
  EXPECT_EQ(test::read_head(*remote.inner),
            (Head{child.plan()->revision_digest(), 1, HeadState::Open,
                  test::read_head(*remote.inner)->ancestry_proof}));
  EXPECT_EQ(test::unreachable_objects(remote.inner, kProfile, std::nullopt), "");
}

TEST(Publication, TheRetainedHistoryCacheFollowsOnlyAWonSwap) {
  Remote remote;
  // One context serves the whole test, since the cache under test belongs to its reader; the
  // reference taken below is valid only while the context lives.
  auto context = remote.context(true);
  const PreparedSync genesis = remote.genesis();
  ASSERT_TRUE(context.exchange(genesis));
  RetainedHistoryCache& cache = *context.reader().history_cache();
  EXPECT_EQ(cache.retained_revisions().value(), std::optional<std::uint64_t>(1));

  const PreparedSync child = remote.child(genesis.plan()->revision_digest());
  // The 1 counts from this point on: the genesis's swap has already gone through the bucket. Only
  // the next swap fails, so the same prepared sync can be exchanged again below.
  remote.bucket->fail_call(BucketOperation::HeadSwap, 1,
                           TessoraDbRuntimeError(ErrorKind::Unavailable, "swap refused"));
  ASSERT_FALSE(context.exchange(child));
  EXPECT_EQ(cache.retained_revisions().value(), std::optional<std::uint64_t>(1));

  ASSERT_TRUE(context.exchange(child));
  // The cells are read from the storage itself, so a hit means the cache has moved on to the head
  // that the won swap stored, with genesis and child both in it.
  const auto verified = cache.verified(observe_cells(*remote.inner).value());
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->hit);
  ASSERT_NE(verified->history, nullptr);
  EXPECT_EQ(verified->history->revisions().size(), 2u);
}

// A long backlog publishes round after round through one reader: its
// history must not hold every round's recipes until a collection.
TEST(Publication, TheHistoryKeepsItsOwnRevisionsWithoutRecipesAndReadsThemBackWhenOpened) {
  Remote remote;
  auto context = remote.context();
  const PreparedSync genesis = remote.genesis();
  ASSERT_TRUE(context.exchange(genesis));
  const PreparedSync child = remote.child(genesis.plan()->revision_digest());
  ASSERT_TRUE(context.exchange(child));
  RemoteReader& reader = context.reader();
  const SharedRemoteHistory history = reader.history_cache()->latest().value();
  ASSERT_NE(history, nullptr);
  ASSERT_EQ(history->revisions().size(), 2u);
  for (const SharedRemoteRevision& kept : history->revisions()) {
    // Both checks are needed: recipes that are not held could otherwise be sealed ones, and this
    // history has no encryption key.
    EXPECT_FALSE(kept->revision.recipes().is_held());
    EXPECT_FALSE(kept->revision.recipes().is_sealed());
  }

  // Opened once, from the object; the second open reads nothing.
  const SharedRemoteRevision newest = history->revisions().front();
  const std::string child_object =
      wire_records::revision_key(newest->digest).value().str();
  remote.bucket->reset_counts();
  const auto recipes = reader.revision_recipes(*newest);
  ASSERT_TRUE(recipes) << recipes.error().debug_string();
  EXPECT_EQ(**recipes, child.plan()->revision_record().recipes().plain_recipes());
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Get, child_object), 1u);
  ASSERT_TRUE(reader.revision_recipes(*newest));
  EXPECT_EQ(remote.bucket->calls(BucketOperation::Get, child_object), 1u);

  // The object of a revision still retained is gone: damage, not a retired
  // history.
  const SharedRemoteRevision oldest = history->revisions().back();
  ASSERT_TRUE(remote.inner->remove(wire_records::revision_key(oldest->digest).value()));
  const auto lost = reader.revision_recipes(*oldest);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::Integrity) << lost.error().debug_string();
}

TEST(Publication, ContextConstructionChecksReadThenWriteConcurrency) {
  struct Case {
    std::uint64_t read;
    std::uint64_t write;
    std::string message;
  };
  const std::string read = "immutable read concurrency must be between 1 and 256";
  const std::string write = "immutable write concurrency must be between 1 and 128";
  // With both values at 0 the read message is expected, so the read limit is checked first. A read
  // value of 256 passes and lets the write check speak, which makes that bound inclusive.
  for (const Case& c :
       {Case{0, 0, read}, Case{257, 1, read}, Case{256, 0, write}, Case{1, 129, write}}) {
    SCOPED_TRACE(std::to_string(c.read) + " " + std::to_string(c.write));
    auto made = publication::Publisher::with_platform_transfers(
        std::make_shared<MemoryBucketStorage>(), kProfile, std::nullopt, c.read, c.write, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(made.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::publication_test
