// Garbage collection over directory buckets: two stores on one directory
// act as two clients. The collector's store is scripted, so that other
// writers can act at chosen points of a collection, and an independent
// walker decides what the retained history reaches.
#include "runtime/sync/collection/collector.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/child_process.hpp"
#include "support/domain_values.hpp"
#include "support/protocol_publisher.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::BucketCall;
using test::BucketOperation;
using test::ChainOptions;
using test::ProtocolPublisher;
using test::RevisionChain;
using Keys = std::set<std::string>;

// Keys outside these five prefixes, such as "notes/kept" or the copies under "retired/", do not
// enter listed(). Comparing two listings therefore says nothing about them, and the tests check
// them separately.
constexpr std::array<std::string_view, 5> kPrefixes = {"chunks/", "manifests/", "pieces/",
                                                       "proofs/", "revisions/"};

Keys listed(BucketStorage& bucket) {
  Keys keys;
  for (std::string_view prefix : kPrefixes) {
    const std::vector<BucketKey> keys_of_prefix = bucket.list(test::bucket_prefix(prefix)).value();
    for (const BucketKey& key : keys_of_prefix) {
      keys.insert(key.str());
    }
  }
  return keys;
}

Head head_of(BucketStorage& bucket) {
  return wire_records::decode_head(bucket.head_get().value()).value();
}

// A cell that yields no bytes reads as no floor, which is the state of a bucket whose history
// still reaches back to its first revision.
std::optional<Digest> floor_of(BucketStorage& bucket) {
  auto bytes = bucket.floor_get();
  if (!bytes) return std::nullopt;
  return wire_records::decode_floor(*bytes).value();
}

// What the newest `limit` revisions of the history from head to floor reach
// (all of them without a limit), read record by record. An object the
// history needs that is missing is recorded as a failure of the test.
Keys reachable(BucketStorage& bucket, std::optional<std::size_t> limit = std::nullopt) {
  Keys keys;
  auto head_bytes = bucket.head_get();
  if (!head_bytes) return keys;
  const Head head = wire_records::decode_head(*head_bytes).value();
  const std::optional<Digest> floor = floor_of(bucket);
  // A missing object fails the test but does not stop the walk, so one run reports the gaps it can
  // still get to. Only keys that were really read enter the result, so the set can be compared
  // with a listing.
  const auto need = [&](Result<BucketKey> key) -> std::optional<Bytes> {
    auto bytes = bucket.get(*key);
    if (!bytes) {
      ADD_FAILURE() << "retained object is missing: " << key->str();
      return std::nullopt;
    }
    keys.insert(key->str());
    return *bytes;
  };
  // Only the proof named by the head counts as needed. Proofs of earlier heads are in no reachable
  // set, so a collection is expected to delete them even when their revisions are kept.
  if (head.ancestry_proof) need(wire_records::proof_key(*head.ancestry_proof));
  std::optional<Digest> current = head.revision;
  for (std::size_t count = 0; current && (!limit || count < *limit); ++count) {
    auto revision_bytes = need(wire_records::revision_key(*current));
    // Without the revision record neither its manifest nor its parent is known, so the walk has to
    // end here. The failure has already been recorded by need().
    if (!revision_bytes) break;
    const Revision revision = wire_records::decode_revision(*revision_bytes).value();
    if (auto manifest = need(wire_records::manifest_key(revision.manifest_digest()))) {
      const std::vector<Digest> chunk_digests = wire_records::decode_manifest(*manifest).value();
      for (const Digest& chunk_digest : chunk_digests) {
        if (auto chunk = need(wire_records::chunk_key(chunk_digest))) {
          const Chunk decoded = wire_records::decode_chunk(*chunk).value();
          for (const Digest& piece : decoded.piece_digests()) {
            need(wire_records::piece_key(piece));
          }
        }
      }
    }
    // The floor itself is retained, so this test comes after its objects were added. With
    // revisions 0 to 4 and the floor at 3, the walk takes 4, then 3, and stops before 2.
    if (floor && *current == *floor) break;
    current = revision.parent();
  }
  return keys;
}

// The report of a call that found no floor and wrote nothing of its own
// but, perhaps, a close.
CollectionReport deferred_at(std::uint64_t epoch) {
  return {.floor_before = std::nullopt,
          .floor_after = std::nullopt,
          .epoch = epoch,
          .retained = 0,
          .deleted = 0,
          .deferred = true};
}

// Each call opens a separate store object, so two calls with the same root give two clients that
// share nothing in memory but see the same directory.
std::shared_ptr<FilesystemBucketStorage> open_store(const std::filesystem::path& root) {
  return std::shared_ptr<FilesystemBucketStorage>(FilesystemBucketStorage::open(root).value());
}

// The order of the fields matters, as they are initialized in the order of their declaration: the
// directory first, then the stores that open it through root(), then the chain over other_ and the
// collector over bucket_. Moving scratch_ below the stores would have them use a path that is not
// yet constructed.
class CollectorTest : public ::testing::Test {
 protected:
  // The chain writes through other_, not through the scripted bucket. Its publications therefore
  // neither run the hooks set on bucket_ nor show up in writes().
  CollectorTest() : chain_(other_, chain_options()) {}

  static ChainOptions chain_options() { return {}; }

  std::filesystem::path root() const { return scratch_ / "bucket"; }

  Collector collector_of(std::shared_ptr<BucketStorage> bucket) const {
    return Collector::with_platform_reader(std::move(bucket), 4).value();
  }

  // An object no revision reaches, as a publication that lost its head
  // swap leaves behind.
  BucketKey put_orphan(char seed) {
    // The key is the digest of the page, so this is a well-formed piece that merely lacks a
    // revision. A different seed fills the page with a different byte and so gives a different
    // key.
    const Bytes page(kPageBytes, static_cast<std::uint8_t>(seed));
    const BucketKey key = wire_records::piece_key(Digest::of(page)).value();
    other_->put(key, wire::encode_plain_piece(page).value()).value();
    return key;
  }

  // Counts calls of the collector's client only. Taking the liveness lock is not among them, so a
  // call may try the lock and still have written nothing.
  std::uint64_t writes() const {
    return bucket_->calls(BucketOperation::HeadSwap) + bucket_->calls(BucketOperation::FloorSwap) +
           bucket_->calls(BucketOperation::Put) + bucket_->calls(BucketOperation::Remove);
  }

  test::ScratchDirectory scratch_;
  // The collector's client, scripted, and another client on the same directory.
  std::shared_ptr<FilesystemBucketStorage> own_ = open_store(root());
  std::shared_ptr<test::ScriptedBucket> bucket_ = std::make_shared<test::ScriptedBucket>(own_);
  std::shared_ptr<FilesystemBucketStorage> other_ = open_store(root());
  RevisionChain chain_;
  Collector collector_ = collector_of(bucket_);
};

// Without a head there is nothing to claim, so both modes return a default report and do not even
// ask for the lock. The arguments are still checked: zero revisions to keep is refused on the same
// empty bucket, and so is a read concurrency of 257, one above the limit.
TEST_F(CollectorTest, AnEmptyBucketIsLeftAlone) {
  EXPECT_EQ(collector_.collect(2, false), Result<CollectionReport>(CollectionReport{}));
  EXPECT_EQ(collector_.collect(2, true), Result<CollectionReport>(CollectionReport{}));
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(bucket_->calls(BucketOperation::LivenessLock), 0u);
  TDB_ASSERT_ERROR(collector_.collect(0, false), ErrorKind::ContractViolation,
                   "keep_last must be positive");
  TDB_ASSERT_ERROR(Collector::with_platform_reader(bucket_, 257), ErrorKind::ContractViolation,
                   "immutable read concurrency must be between 1 and 256");
}

TEST_F(CollectorTest, FiveRevisionsKeepTheNewestTwo) {
  // The revisions are numbered from 0, so keeping two of five keeps 3 and 4 and makes 3 the floor.
  chain_.publish_many(5);
  const BucketKey orphan = put_orphan('o');
  const BucketKey outside = test::bucket_key("notes/kept");
  TDB_ASSERT_OK(other_->put(outside, test::bytes_of("x")));
  const Head before = head_of(*other_);
  // Taken after the orphan was stored, so the orphan is part of the expected number of deletions.
  // The object under "notes/" is in neither set and must not be counted.
  const Keys all = listed(*other_);
  const Keys kept = reachable(*other_, 2);

  const CollectionReport report = collector_.collect(2, false).value();
  EXPECT_EQ(report, (CollectionReport{.floor_before = std::nullopt,
                                      .floor_after = chain_.revision(3),
                                      .epoch = before.epoch + 1,
                                      .retained = kept.size(),
                                      .deleted = all.size() - kept.size(),
                                      .deferred = false}));
  EXPECT_EQ(listed(*other_), kept) << "deleted exactly what the kept revisions do not reach";
  EXPECT_FALSE(listed(*other_).contains(orphan.str()));
  EXPECT_EQ(reachable(*other_), kept);
  EXPECT_TRUE(other_->exists(outside).value()) << "objects outside the five prefixes stay";
  EXPECT_EQ(floor_of(*other_), chain_.revision(3));
  // Only the epoch may differ from the head before the collection. Comparing the whole record also
  // shows that the revision and the proof it names were carried through the claim and the close.
  Head reopened = before;
  reopened.epoch += 1;
  EXPECT_EQ(head_of(*other_), reopened);
  EXPECT_EQ(bucket_->calls(BucketOperation::HeadSwap), 2u) << "the claim and the close";

  // A client whose base is the head publishes on top of the collected bucket.
  ProtocolPublisher publisher(other_, "client-2");
  ASSERT_TRUE(publisher.publish());
  // Publishing leaves the epoch as it is; it was the close of the collection that raised it.
  EXPECT_EQ(head_of(*other_).epoch, reopened.epoch);
  EXPECT_EQ(reachable(*other_).size(), kept.size() + 6) << "3 pieces, chunk, manifest, revision";
}

// The paths of one call through a bucket of three revisions.
TEST_F(CollectorTest, FloorsOrphansAndKeepLast) {
  struct Case {
    const char* name;
    std::optional<std::size_t> floor;  // revision number
    std::uint64_t keep_last;
    std::optional<std::size_t> floor_after;
    bool orphan_deleted;
  };
  // With revisions 0 to 2 the new floor is the count less keep_last: 3 - 1 gives 2, and 3 - 3
  // gives 0. Keeping 5 of 3 sets no new floor; then an existing floor decides whether orphans are
  // looked for at all.
  const std::vector<Case> cases = {
      {"no floor, fewer revisions than kept: nothing to collect", std::nullopt, 5, std::nullopt,
       false},
      {"a floor, fewer revisions than kept: the floor stays, orphans go", 0, 5, 0, true},
      {"keep 1: the head becomes the floor", std::nullopt, 1, 2, true},
      {"as many revisions as kept: the first becomes the floor", std::nullopt, 3, 0, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row gets a bucket of its own, since a floor or an epoch left by the row before would
    // change what the next one finds.
    test::ScratchDirectory scratch;
    auto store = open_store(scratch / "bucket");
    RevisionChain chain(store);
    chain.publish_many(3);
    if (row.floor) chain.set_floor(*row.floor);
    const BucketKey orphan = wire_records::piece_key(test::digest_of_char('e')).value();
    TDB_ASSERT_OK(store->put(orphan, test::bytes_of("orphan")));
    const Head before = head_of(*store);

    const CollectionReport report = collector_of(store).collect(row.keep_last, false).value();
    EXPECT_FALSE(report.deferred);
    EXPECT_EQ(report.epoch, before.epoch + 1);
    EXPECT_EQ(head_of(*store).epoch, before.epoch + 1);
    EXPECT_EQ(head_of(*store).state, HeadState::Open);
    std::optional<Digest> floor_after;
    if (row.floor_after) floor_after = chain.revision(*row.floor_after);
    EXPECT_EQ(report.floor_after, floor_after);
    EXPECT_EQ(floor_of(*store), floor_after);
    EXPECT_EQ(store->exists(orphan).value(), !row.orphan_deleted);
    EXPECT_EQ(report.retained == 0, !row.floor_after) << "no marking without a floor to set";
    // Called for its checks alone: it fails the test if an object the remaining history needs was
    // deleted. The returned set is not needed.
    reachable(*store);
  }
}

// Keys under "retired/", each with the bytes stored there.
std::map<std::string, Bytes> retired_copies(BucketStorage& bucket) {
  std::map<std::string, Bytes> copies;
  const std::vector<BucketKey> keys = bucket.list(test::bucket_prefix("retired/")).value();
  for (const BucketKey& key : keys) {
    copies.emplace(key.str(), bucket.get(key).value());
  }
  return copies;
}

// The key depends on both the client and the revision, so a newer copy for the same client lies
// beside the older one until the older is removed.
std::string retired_key(std::string_view client, const Digest& revision) {
  return wire_records::retired_revision_key(wire_records::retired_client_name(client), revision)
      .value()
      .str();
}

// Keeping two of the seven keeps 5 by b and 6 by e. That leaves a, c and d without a kept
// revision, whose newest ones are 3, 2 and 4; revision 0 of a and revision 1 of b are retired
// without a copy.
TEST_F(CollectorTest, RetiringKeepsTheNewestRevisionOfEachClientWithoutAKeptOne) {
  // Revisions 0 to 6 by a, b, c, a, d, b, e; the newest two are kept.
  for (const char* client : {"a", "b", "c", "a", "d", "b", "e"}) {
    chain_.set_client(client);
    chain_.publish();
  }
  // Copies an earlier collection left: a's and b's of older revisions, e's,
  // and f's, a client this history no longer names.
  const Digest older = test::digest_of_char('1');
  for (const char* client : {"a", "b", "e", "f"}) {
    TDB_ASSERT_OK(other_->put(test::bucket_key(retired_key(client, older)), test::bytes_of("x")));
  }
  const BucketKey stray = test::bucket_key("retired/notes");
  TDB_ASSERT_OK(other_->put(stray, test::bytes_of("x")));

  const CollectionReport report = collector_.collect(2, false).value();
  EXPECT_FALSE(report.deferred);
  EXPECT_EQ(report.floor_after, chain_.revision(5));
  // a and d: their newest revision, now retired; c: its only one. b and e
  // keep a revision, so their copies go; a's older copy gives way to the
  // newer; f's stays, and so does anything that is not a copy.
  const std::map<std::string, Bytes> expected = {
      {retired_key("a", chain_.revision(3)), chain_.revision_bytes(3)},
      {retired_key("c", chain_.revision(2)), chain_.revision_bytes(2)},
      {retired_key("d", chain_.revision(4)), chain_.revision_bytes(4)},
      {retired_key("f", older), test::bytes_of("x")},
      {stray.str(), test::bytes_of("x")},
  };
  // The comparison covers the stored bytes as well as the keys, so a copy has to be the revision
  // record unchanged.
  EXPECT_EQ(retired_copies(*other_), expected);
  EXPECT_EQ(retired_key("a", older).size(), 137u) << "a portable key of at most 160 bytes";

  // The next collection retires nothing new; the copies stay as they are.
  EXPECT_FALSE(collector_.collect(2, false).value().deferred);
  EXPECT_EQ(retired_copies(*other_), expected);

  // d publishes again and is kept: its copy goes. a's revision 3 stays
  // retired, so its copy stays.
  chain_.set_client("d");
  // This is revision 7, so the newest two are now 6 by e and 7 by d. The floor passes revision 5,
  // which leaves b without a kept revision and calls for a copy of it.
  chain_.publish();
  EXPECT_FALSE(collector_.collect(2, false).value().deferred);
  EXPECT_FALSE(retired_copies(*other_).contains(retired_key("d", chain_.revision(4))));
  EXPECT_TRUE(retired_copies(*other_).contains(retired_key("a", chain_.revision(3))));
  EXPECT_TRUE(retired_copies(*other_).contains(retired_key("b", chain_.revision(5))))
      << "b's newest revision is retired now";
}

// Of revisions 0 to 2 only the last is kept, and client-1 published only revision 0, so that one
// must be copied before it may go. If the floor moved first, a failed copy would leave a retired
// revision with no record of its client.
TEST_F(CollectorTest, AFailedCopyFailsTheCollectionBeforeTheFloorMoves) {
  chain_.publish();
  chain_.set_client("b");
  chain_.publish_many(2);
  const Keys before = listed(*other_);
  const Head head = head_of(*other_);
  // The failure is bound to the key of the one copy expected here, so the test also shows that the
  // collector writes to exactly this key.
  bucket_->fail_call(BucketOperation::Put, 1,
                     TessoraDbRuntimeError(ErrorKind::Unavailable, "bucket is full"),
                     test::bucket_key(retired_key("client-1", chain_.revision(0))));

  TDB_ASSERT_ERROR(collector_.collect(1, false), ErrorKind::Unavailable, "bucket is full");
  EXPECT_EQ(floor_of(*other_), std::nullopt);
  EXPECT_EQ(listed(*other_), before) << "nothing deleted";
  // The error comes after the claim, so the head must be closed on this path too, which raises the
  // epoch by one. A head left cleaning would keep publishers out until a recovery.
  EXPECT_EQ(head_of(*other_).state, HeadState::Open);
  EXPECT_EQ(head_of(*other_).epoch, head.epoch + 1);

  // Retried, the copy is made and the revision retired.
  EXPECT_FALSE(collector_.collect(1, false).value().deferred);
  // Just one copy is made: b still has revision 2 in the history, so its revision 1 is retired
  // without one.
  EXPECT_EQ(retired_copies(*other_).size(), 1u);
  EXPECT_FALSE(other_->exists(wire_records::revision_key(chain_.revision(0)).value()).value());
}

TEST_F(CollectorTest, ADamagedProofIsWalkedAroundAndDeleted) {
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt proof" : "missing proof");
    test::ScratchDirectory scratch;
    auto store = open_store(scratch / "bucket");
    RevisionChain chain(store);
    chain.publish_many(4);
    // The proof of revision 3, the newest, is the one the head names. Both runs take it away, and
    // the second then stores bytes that are no proof under the same key.
    const BucketKey proof = wire_records::proof_key(*chain.proof(3)).value();
    TDB_ASSERT_OK(store->remove(proof));
    if (corrupt) TDB_ASSERT_OK(store->put(proof, test::bytes_of("{}")));

    const CollectionReport report = collector_of(store).collect(2, false).value();
    EXPECT_FALSE(report.deferred);
    // The floor is the same as with a usable proof: four revisions less two kept gives revision 2,
    // so the ancestry was found by other means.
    EXPECT_EQ(report.floor_after, chain.revision(2));
    // Gone in both runs: a corrupt proof is not retained although the head names it, and a missing
    // one is not written anew.
    EXPECT_FALSE(store->exists(proof).value());
    EXPECT_FALSE(store->exists(wire_records::revision_key(chain.revision(1)).value()).value());
  }
}

// Each kind of damage is met after the claim and before any deletion. The call has to return the
// error, leave the objects as they were, and still close the head, hence an open state and an
// epoch one higher.
TEST_F(CollectorTest, DamageFailsTheCallAndReopensTheHead) {
  struct Case {
    const char* name;
    std::function<void(RevisionChain&, BucketStorage&)> damage;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"floor off the head's chain",
       [](RevisionChain&, BucketStorage& store) {
         ASSERT_TRUE(
             store.floor_swap(std::nullopt, wire_records::encode_floor(test::digest_of_char('a')))
                 .value());
       },
       ErrorKind::Integrity, "remote floor is not an ancestor of head"},
      {"kept revision's manifest missing",
       [](RevisionChain& chain, BucketStorage& store) {
         const Bytes bytes =
             store.get(wire_records::revision_key(chain.revision(2)).value()).value();
         // The digest is read from the record of revision 2, the one revision that keep_last 1
         // retains, so the missing manifest is one that marking cannot do without.
         const Digest manifest = wire_records::decode_revision(bytes).value().manifest_digest();
         TDB_ASSERT_OK(store.remove(wire_records::manifest_key(manifest).value()));
       },
       ErrorKind::Integrity, "retained manifest object is missing"},
      {"retained revision missing on the walk",
       [](RevisionChain& chain, BucketStorage& store) {
         // With the head's proof gone the history must be followed from parent to parent, and so
         // the walk comes to the missing revision 0. Keeping one revision would retire it anyway,
         // but no floor is set yet, so its absence still counts as damage.
         TDB_ASSERT_OK(store.remove(wire_records::proof_key(*chain.proof(2)).value()));
         TDB_ASSERT_OK(store.remove(wire_records::revision_key(chain.revision(0)).value()));
       },
       ErrorKind::Integrity, "retained revision object is missing"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::ScratchDirectory scratch;
    auto store = open_store(scratch / "bucket");
    RevisionChain chain(store);
    chain.publish_many(3);
    row.damage(chain, *store);
    // Taken after the damage was done, so any difference later is the collector's work.
    const Keys before = listed(*store);
    const Head head = head_of(*store);

    TDB_ASSERT_ERROR(collector_of(store).collect(1, false), row.kind, row.message);
    EXPECT_EQ(listed(*store), before) << "nothing deleted";
    EXPECT_EQ(head_of(*store).state, HeadState::Open);
    EXPECT_EQ(head_of(*store).epoch, head.epoch + 1);
  }
}

// A history of many revisions, each of which may be megabytes of recipes,
// is read a few records at a time, each let go once read for its header.
// Held back, every get of a revision waits for the others the reader would
// have in flight at once; a reader of the whole history releases them all.
TEST_F(CollectorTest, ALongHistoryIsReadInPartsAndCollectedWhole) {
  constexpr std::size_t kRevisions = 19;
  chain_.publish_many(kRevisions);
  const Keys kept = reachable(*other_, 3);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  std::size_t most_at_once = 0;
  const auto revision_get = [](const BucketCall& call) {
    return call.operation == BucketOperation::Get && call.key &&
           call.key->str().starts_with("revisions/");
  };
  bucket_->before_each([&](const BucketCall& call) {
    if (!revision_get(call)) return;
    std::unique_lock lock(mutex);
    // The high-water mark is taken under the mutex because the gets come from several reader
    // threads.
    most_at_once = std::max(most_at_once, ++in_flight);
    changed.notify_all();
    // The wait has a time limit because a reader that works in parts never has all 19 gets in
    // flight; each of its batches goes on once the 250 ms are over. The limit only needs to be
    // long enough for a reader of the whole history to start its remaining gets.
    changed.wait_for(lock, std::chrono::milliseconds(250), [&] { return in_flight == kRevisions; });
  });
  bucket_->after_each([&](const BucketCall& call) {
    if (!revision_get(call)) return;
    const std::lock_guard lock(mutex);
    --in_flight;
  });

  const CollectionReport report =
      Collector::with_platform_reader(bucket_, 32).value().collect(3, false).value();
  // The hooks refer to the mutex and counters of this test, so they are removed before those go
  // out of scope.
  bucket_->before_each(nullptr);
  bucket_->after_each(nullptr);
  // The reader was allowed 32 gets at once, more than the 19 revisions, so staying below 19 is due
  // to reading in parts and not to the concurrency limit. The fixture's collector, limited to 4,
  // could not show this.
  EXPECT_LT(most_at_once, kRevisions);
  EXPECT_FALSE(report.deferred);
  EXPECT_EQ(report.floor_after, chain_.revision(kRevisions - 3));
  EXPECT_EQ(listed(*other_), kept);
}

// A transaction published twice is found however far apart the two
// revisions are read, and the collection then deletes nothing.
TEST_F(CollectorTest, ATransactionRepeatedAcrossTheHistoryFailsTheCollection) {
  for (const bool proofs : {true, false}) {
    SCOPED_TRACE(proofs ? "by the proof" : "by the walk");
    test::ScratchDirectory scratch;
    auto store = open_store(scratch / "bucket");
    ChainOptions options;
    options.proofs = proofs;
    RevisionChain chain(store, options);
    // The repeated ID is on revisions 2 and 15 of 18, thirteen apart, so a check confined to
    // neighbouring revisions would miss it. The run without proofs has to find it from the
    // revisions themselves.
    chain.publish_many(2);
    chain.publish("tx-twice");
    chain.publish_many(12);
    chain.publish("tx-twice");
    chain.publish_many(2);
    const Keys before = listed(*store);

    TDB_ASSERT_ERROR(collector_of(store).collect(1, false), ErrorKind::Integrity,
                     "retained history repeats a transaction ID");
    EXPECT_EQ(listed(*store), before) << "nothing deleted";
  }
}

TEST_F(CollectorTest, ACleaningHeadIsOnlyReopenedByRecovery) {
  chain_.publish_many(3);
  Head cleaning = chain_.head();
  cleaning.state = HeadState::Cleaning;
  // The head says cleaning although no collector runs, as after a crash. An ordinary call must not
  // take it over: it reports the epoch it saw and writes nothing.
  chain_.set_head(cleaning);
  const Keys before = listed(*other_);

  EXPECT_EQ(collector_.collect(1, false), Result<CollectionReport>(deferred_at(cleaning.epoch)));
  EXPECT_EQ(writes(), 0u);

  const CollectionReport recovered = collector_.collect(1, true).value();
  EXPECT_EQ(recovered, deferred_at(cleaning.epoch + 1));
  Head reopened = cleaning;
  reopened.epoch += 1;
  reopened.state = HeadState::Open;
  EXPECT_EQ(head_of(*other_), reopened);
  EXPECT_EQ(listed(*other_), before) << "recovery never collects";

  // Clears the swap that reopened the head, so the count below covers only the second recovery,
  // which finds the head open and has nothing to do.
  bucket_->reset_counts();
  EXPECT_EQ(collector_.collect(1, true).value().deferred, true) << "an open head in recovery";
  EXPECT_EQ(writes(), 0u);
}

TEST_F(CollectorTest, CellsThatNeverHoldStillAreLeftAlone) {
  chain_.publish_many(2);
  // The epoch rises before each read of the head, so no two readings agree and no observation is
  // stable. The change goes through the chain's own store, so it neither runs this hook again nor
  // counts as a write of the collector.
  bucket_->before_each([this](const BucketCall& call) {
    if (call.operation != BucketOperation::HeadGet) return;
    Head moved = chain_.head();
    moved.epoch += 1;
    chain_.set_head(moved);
  });
  for (const bool recover : {false, true}) {
    const CollectionReport report = collector_.collect(1, recover).value();
    EXPECT_TRUE(report.deferred);
  }
  // Two calls, one in each mode, give up after five observations: 2 * 5 = 10 reads.
  EXPECT_EQ(bucket_->calls(BucketOperation::HeadGet), 10u) << "five observations each";
  EXPECT_EQ(writes(), 0u);
}

TEST_F(CollectorTest, LostSwapsDeferAndRaiseTheEpochOnlyWhenTheCloseWon) {
  struct Case {
    const char* name;
    std::uint64_t keep_last;
    BucketOperation interfere;  // the call before which another client acts
    std::uint64_t nth;          // the how-manieth such call
    bool move_floor;            // else the head moves (epoch + 7)
    std::uint64_t epoch_delta;  // expected report epoch - observed epoch
    bool head_reopened;         // the head ends open at observed + 1
    bool nothing_deleted;
  };
  // Keeping 2 of the 4 revisions would move the floor to revision 2; keeping 9 leaves nothing to
  // collect, so the second head swap follows without deletions. The first head swap of a call is
  // the claim and the second the close.
  const std::vector<Case> cases = {
      // The floor moved by someone else: nothing deleted, yet the tenure is
      // closed so that publishers need not wait for a recovery.
      {"floor swap lost", 2, BucketOperation::FloorSwap, 1, true, 1, true, true},
      {"claim lost", 2, BucketOperation::HeadSwap, 1, false, 0, false, true},
      {"close lost with nothing to collect", 9, BucketOperation::HeadSwap, 2, false, 0, false,
       true},
      {"close lost after the deletions", 2, BucketOperation::HeadSwap, 2, false, 0, false, false},
      // Two observations, then the check before the floor moves.
      {"tenure lost before the floor moved", 2, BucketOperation::HeadGet, 3, false, 0, false, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::ScratchDirectory scratch;
    auto own = open_store(scratch / "bucket");
    auto other = open_store(scratch / "bucket");
    auto scripted = std::make_shared<test::ScriptedBucket>(own);
    RevisionChain chain(other);
    chain.publish_many(4);
    const Head observed = head_of(*other);
    const Keys before = listed(*other);
    std::uint64_t seen = 0;
    bool acted = false;
    scripted->before_each([&](const BucketCall& call) {
      // Only calls of the chosen operation are counted, since the comparison before it skips the
      // increment for others. With HeadGet and 3, two reads pass and the head moves just before
      // the third is answered.
      if (call.operation != row.interfere || ++seen != row.nth || acted) return;
      acted = true;
      if (row.move_floor) {
        // The floor goes from none to revision 0 just before the collector's own swap, which also
        // expects none and therefore fails.
        ASSERT_TRUE(
            other->floor_swap(std::nullopt, wire_records::encode_floor(chain.revision(0))).value());
      } else {
        Head moved = head_of(*other);
        // The head keeps its state and revision and differs in the epoch alone, which is enough to
        // make the collector's swap fail. A step of 7 cannot be confused with the single step of a
        // close.
        moved.epoch += 7;
        ASSERT_TRUE(
            other->head_swap(other->head_get().value(), wire_records::encode_head(moved).value())
                .value());
      }
    });
    const CollectionReport report = collector_of(scripted).collect(row.keep_last, false).value();
    EXPECT_TRUE(acted);
    EXPECT_TRUE(report.deferred);
    EXPECT_EQ(report.epoch, observed.epoch + row.epoch_delta);
    if (row.head_reopened) {
      EXPECT_EQ(head_of(*other).epoch, observed.epoch + 1);
      EXPECT_EQ(head_of(*other).state, HeadState::Open);
    }
    if (row.nothing_deleted) {
      EXPECT_EQ(report.deleted, 0u);
      EXPECT_EQ(listed(*other), before);
      // A floor set by the other client is not reported as the collector's own move.
      EXPECT_EQ(report.floor_after, report.floor_before);
    }
  }
}

// The deletions go in batches of 32, and the tenure is checked again before each. Only the newest
// of 12 revisions is kept, which leaves more than one batch to delete.
TEST_F(CollectorTest, ALostTenureStopsTheDeletionsBeforeTheNextBatch) {
  chain_.publish_many(12);
  const Head observed = head_of(*other_);
  const Keys all = listed(*other_);
  const Keys kept = reachable(*other_, 1);
  // With 32 deletions or fewer there would be no second batch, and stopping early would look the
  // same as finishing.
  ASSERT_GT(all.size() - kept.size(), 32u);
  bucket_->after_each([this](const BucketCall& call) {
    // The count equals 32 after just one removal, so the head is taken over once, right at the end
    // of the first batch.
    if (call.operation != BucketOperation::Remove || bucket_->calls(BucketOperation::Remove) != 32)
      return;
    Head moved = head_of(*other_);
    moved.state = HeadState::Open;
    moved.epoch += 1;
    ASSERT_TRUE(
        other_->head_swap(other_->head_get().value(), wire_records::encode_head(moved).value())
            .value());
  });
  const CollectionReport report = collector_.collect(1, false).value();
  EXPECT_TRUE(report.deferred);
  EXPECT_EQ(report.deleted, 32u);
  EXPECT_EQ(report.floor_after, chain_.revision(11));
  // The collector did not win a close, so it reports the epoch it observed and not the one the
  // other client wrote.
  EXPECT_EQ(report.epoch, observed.epoch);
  EXPECT_EQ(listed(*other_).size(), all.size() - 32);
  reachable(*other_);
}

// Both publishers use other_ directly, so their calls inside the hook do not run the hook again.
// One has uploaded before the claim and loses its swap; the other starts during the tenure, sees a
// cleaning head and defers.
TEST_F(CollectorTest, APublicationDuringTheTenureLosesOrDefersThenSucceeds) {
  chain_.publish_many(4);
  ProtocolPublisher early(other_, "early");
  ProtocolPublisher late(other_, "late");
  ASSERT_EQ(early.stage(), ProtocolPublisher::Staged::Ready) << "uploaded before the claim";
  bool injected = false;
  bucket_->before_each([&](const BucketCall& call) {
    if (call.operation != BucketOperation::Remove || injected) return;
    injected = true;
    EXPECT_FALSE(early.swap()) << "the head is no longer what it observed";
    EXPECT_EQ(late.stage(), ProtocolPublisher::Staged::Deferred);
  });
  const CollectionReport report = collector_.collect(2, false).value();
  ASSERT_TRUE(injected);
  EXPECT_FALSE(report.deferred);

  // What early had uploaded was reached by no revision when the collector listed the bucket, so it
  // may be gone. Swapping the head without a new upload could publish a revision with missing
  // objects.
  ASSERT_TRUE(early.publish()) << "the retry uploads everything again";
  ASSERT_TRUE(late.publish());
  EXPECT_EQ(head_of(*other_).revision, late.last_published());
  reachable(*other_);
}

// A collector paused in its deletions on a thread of its own.
class PausedCollector {
 public:
  // Returns once the collection stands before its first deletion, so the head is claimed, the
  // floor has moved and the lock is held. The collector must write through this bucket and must
  // have something to delete, or the wait below never ends.
  PausedCollector(std::shared_ptr<test::ScriptedBucket> bucket, Collector collector)
      : bucket_(std::move(bucket)) {
    bucket_->before_each([this](const BucketCall& call) {
      if (call.operation != BucketOperation::Remove) return;
      std::unique_lock lock(mutex_);
      paused_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    // The launch policy is needed: a deferred task would not start until its result is asked for,
    // and the constructor would wait for a pause that never comes.
    result_ = std::async(std::launch::async, [collector = std::move(collector)]() mutable {
      return collector.collect(1, false);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return paused_; });
  }

  // To be called once, as the future gives up its result. It must be called before destruction
  // too: the destructor of a future from std::async waits for its task, which stays paused until
  // released_ is set.
  Result<CollectionReport> finish() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    auto result = result_.get();
    // The hook refers to this object and may be in use until the task has ended, so it is removed
    // only after the result is in.
    bucket_->before_each(nullptr);
    return result;
  }

 private:
  std::shared_ptr<test::ScriptedBucket> bucket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;    // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  // Declared last and so destroyed first: the task is over before the mutex and the condition it
  // uses go away.
  std::future<Result<CollectionReport>> result_;
};

TEST_F(CollectorTest, ALiveCollectorKeepsRecoveryAndOtherCollectorsOut) {
  chain_.publish_many(4);
  const Head observed = head_of(*other_);
  PausedCollector live(bucket_, collector_);
  ASSERT_EQ(head_of(*other_).state, HeadState::Cleaning);

  auto other_scripted = std::make_shared<test::ScriptedBucket>(other_);
  Collector other_collector = collector_of(other_scripted);
  // Both stores live in one process, so the lock has to exclude another store object and not
  // merely another process. Recovery must not mistake this head, cleaning but with its collector
  // alive, for one left by a crash.
  for (const bool recover : {true, false}) {
    SCOPED_TRACE(recover ? "recovery" : "second collector");
    const CollectionReport report = other_collector.collect(1, recover).value();
    EXPECT_TRUE(report.deferred);
    // The claim leaves the epoch as it was and the close raises it, so the other collector still
    // sees the old number here.
    EXPECT_EQ(report.epoch, observed.epoch);
    EXPECT_EQ(report.deleted, 0u);
  }
  EXPECT_EQ(other_scripted->calls(BucketOperation::HeadSwap) +
                other_scripted->calls(BucketOperation::FloorSwap) +
                other_scripted->calls(BucketOperation::Remove),
            0u)
      << "nothing written while the collector lives";

  const CollectionReport finished = live.finish().value();
  EXPECT_FALSE(finished.deferred);
  EXPECT_EQ(head_of(*other_).epoch, observed.epoch + 1);
  reachable(*other_);

  // A holder of the lock keeps even an open head from being claimed.
  auto held = other_->try_lock_collector_liveness().value();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CollectorLivenessLock>>(held));
  bucket_->reset_counts();
  const CollectionReport blocked = collector_.collect(1, false).value();
  EXPECT_TRUE(blocked.deferred);
  EXPECT_EQ(blocked.epoch, observed.epoch + 1);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(CollectorTest, RecoveryReopensATenureLeftByAKilledProcess) {
  chain_.publish_many(4);
  const Head observed = head_of(*other_);
  // The child opens its own store on the same directory. SIGKILL cannot be caught and no
  // destructor runs, so neither the claim nor the lock is given back by the program's own code.
  const int status = test::exit_status_of_child([this] {
    auto store = open_store(root());
    auto scripted = std::make_shared<test::ScriptedBucket>(store);
    scripted->before_each([](const BucketCall& call) {
      if (call.operation == BucketOperation::Remove) ::kill(::getpid(), SIGKILL);
    });
    (void)Collector(scripted, std::make_shared<const PlatformImmutableBatchReader>(
                                  PlatformImmutableBatchReader::create(1).value()))
        .collect(1, false);
    // Reached only if no deletion was attempted. The exit status would then be 3, and the check
    // below would tell this from a kill.
    return 3;
  });
  EXPECT_EQ(status, -1) << "the child was killed";
  ASSERT_EQ(head_of(*other_).state, HeadState::Cleaning);
  EXPECT_EQ(floor_of(*other_), chain_.revision(3)) << "the floor moved before any deletion";

  // The lock of the dead process no longer stands in the way, yet an ordinary call still defers:
  // only recovery may reopen a cleaning head.
  EXPECT_TRUE(collector_.collect(1, false).value().deferred);
  EXPECT_EQ(head_of(*other_).state, HeadState::Cleaning);
  const CollectionReport recovered = collector_.collect(1, true).value();
  EXPECT_EQ(recovered.epoch, observed.epoch + 1);
  EXPECT_EQ(head_of(*other_).state, HeadState::Open);

  // The floor is already at the newest revision, set by the killed child. The collection still has
  // to find and delete what the child left below it.
  const CollectionReport collected = collector_.collect(1, false).value();
  EXPECT_FALSE(collected.deferred);
  EXPECT_EQ(listed(*other_), reachable(*other_));
}

TEST_F(CollectorTest, RandomInterleavingsNeverLoseARetainedObject) {
  // Fixed seeds let a failing sequence of choices be run again, and the trace names the seed.
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    test::ScratchDirectory scratch;
    std::vector<std::shared_ptr<FilesystemBucketStorage>> stores = {open_store(scratch / "bucket"),
                                                                    open_store(scratch / "bucket")};
    auto walker = open_store(scratch / "bucket");
    std::vector<ProtocolPublisher> publishers = {ProtocolPublisher(stores[0], "a"),
                                                 ProtocolPublisher(stores[1], "b")};
    std::vector<std::shared_ptr<test::ScriptedBucket>> scripted = {
        std::make_shared<test::ScriptedBucket>(stores[0]),
        std::make_shared<test::ScriptedBucket>(stores[1])};
    std::mt19937 random(seed);
    // Upload and head swap are separate steps, so steps of a collector can fall between them. The
    // result of the swap is ignored, as losing it to a collector or to the other publisher is a
    // normal outcome. The walk after each step looks for a loss at once.
    const auto publisher_step = [&] {
      ProtocolPublisher& publisher = publishers[random() % 2];
      if (publisher.has_staged()) {
        publisher.swap();
      } else {
        publisher.stage();
      }
      reachable(*walker);
    };
    for (auto& bucket : scripted) {
      // Publishers and walker use stores without a script, so a step taken inside a hook does not
      // start further steps.
      bucket->before_each([&](const BucketCall& call) {
        // Objects are read on worker threads too; cells, lists and deletes
        // only on the collector's own.
        constexpr std::array kOnCaller = {BucketOperation::HeadGet,  BucketOperation::FloorGet,
                                          BucketOperation::HeadSwap, BucketOperation::FloorSwap,
                                          BucketOperation::List,     BucketOperation::Remove};
        // Drawing random numbers on the collector's thread alone keeps the generator free of data
        // races and the order of the draws repeatable.
        if (std::ranges::find(kOnCaller, call.operation) == kOnCaller.end()) return;
        if (random() % 4 == 0) publisher_step();
      });
    }
    // Gives the bucket a head before the random steps, so that an early collection has something
    // to work on.
    ASSERT_TRUE(publishers[0].publish());
    for (int step = 0; step < 30; ++step) {
      if (random() % 3 == 0) {
        auto& bucket = scripted[random() % 2];
        const std::uint64_t keep_last = 1 + random() % 3;
        auto report = collector_of(bucket).collect(keep_last, random() % 5 == 0);
        // A collection may defer when others interfere, but it must not return an error, since
        // nothing in the bucket is damaged.
        ASSERT_TRUE(report.has_value()) << report.error().debug_string();
      } else {
        publisher_step();
      }
      reachable(*walker);
      if (HasFailure()) return;
    }
    // With the hooks gone nobody interferes any more. The recovery call first reopens a head that
    // may still be cleaning, so the last collection cannot be turned away; uploads that never got
    // their head swap are then orphans and must go as well.
    for (auto& bucket : scripted) bucket->before_each(nullptr);
    (void)collector_of(scripted[0]).collect(1, true);
    ASSERT_TRUE(collector_of(scripted[0]).collect(2, false).has_value());
    EXPECT_EQ(listed(*walker), reachable(*walker)) << "a quiet collection leaves only the kept";
  }
}

}  // namespace
}  // namespace tessoradb::runtime
