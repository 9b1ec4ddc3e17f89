// The remote reader's cells and revision resolution: observation of the
// cells, the head, verified snapshots and their cache, the checks every
// object passes and how codec failures are reported.
#include "runtime/remote/remote_reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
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

// The same options type configures the publishing chain and the reader, so one key can be given to
// both sides to make them agree, or to one side alone to make them disagree.
ChainOptions keyed(const wire::EncryptionKey& key) {
  ChainOptions options;
  options.key = key;
  return options;
}

// Changes the engine profile alone; with no key set here, a refusal of a reader built from these
// options comes from the profile.
ChainOptions profiled(SqliteEngineProfile profile) {
  ChainOptions options;
  options.profile = profile;
  return options;
}

class RemoteReaderTest : public ::testing::Test {
 protected:
  // Each call builds a new reader with an empty snapshot cache. It reads through the scripted
  // bucket, so its storage calls are counted and pass the `before_each` hook.
  RemoteReader reader(ChainOptions options = {}) {
    return test::platform_reader(bucket_, std::move(options));
  }

  // Must be declared first: the scripted bucket and the chain are both initialized from it. The
  // chain writes straight to this storage, so publishing is not counted by `bucket_` and does not
  // trigger its hooks.
  std::shared_ptr<MemoryBucketStorage> inner_ = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<test::ScriptedBucket> bucket_ = std::make_shared<test::ScriptedBucket>(inner_);
  RevisionChain chain_{inner_};
};

TEST_F(RemoteReaderTest, CellsAreObservedTogetherOrHeadFirst) {
  // An empty bucket is a successful observation with all four fields unset, and resolving its head
  // succeeds with `nullopt`. An error is kept for cells that contradict each other or cannot be
  // decoded.
  const CellObservation nothing = observe_cells(*bucket_).value();
  EXPECT_FALSE(nothing.head_bytes || nothing.head || nothing.floor_bytes || nothing.floor);
  EXPECT_EQ(reader().resolve_head().value(), std::nullopt);

  chain_.publish_many(2);
  chain_.set_floor(0);
  std::vector<BucketOperation> order;
  // The hook runs before each bucket call, so the list holds the order in which operations were
  // requested, including the pair read that this bucket does not serve.
  bucket_->before_each([&](const test::BucketCall& call) { order.push_back(call.operation); });
  const CellObservation apart = observe_cells(*bucket_).value();
  // The pair read is tried first; when the bucket has none, the cells are read singly, head before
  // floor. Publishing two revisions leaves the head at revision 1, while the floor was set to
  // revision 0.
  EXPECT_EQ(order, (std::vector{BucketOperation::CellPairGet, BucketOperation::HeadGet,
                                BucketOperation::FloorGet}));
  EXPECT_EQ(apart.head->revision, chain_.revision(1));
  EXPECT_EQ(apart.floor, chain_.revision(0));

  // With pair reads switched on, one call yields both cells. The result must equal the one put
  // together from single reads, and no separate head read may follow.
  test::ScriptedBucket pairs(inner_, /*pair_reads=*/true);
  EXPECT_TRUE(same_cells(observe_cells(pairs).value(), apart));
  EXPECT_EQ(pairs.calls(BucketOperation::HeadGet), 0u);

  // The cells a head swap will produce: new head bytes, the floor kept.
  Head next = *apart.head;
  // A changed epoch makes the new head encode to different bytes, so the check below can tell a
  // re-encoded head from the old bytes carried over.
  next.epoch = 9;
  const CellObservation swapped = apart.with_head(next).value();
  EXPECT_EQ(swapped.head_bytes, wire_records::encode_head(next).value());
  EXPECT_EQ(swapped.floor_bytes, apart.floor_bytes);
}

TEST_F(RemoteReaderTest, AFloorWithoutAHeadIsDamage) {
  // An expected value of `nullopt` means the swap succeeds only while the cell is absent. The
  // floor is thus created alone, a state the observation refuses instead of returning a floor with
  // no head.
  ASSERT_TRUE(
      inner_->floor_swap(std::nullopt, wire_records::encode_floor(test::digest_of_char('a')))
          .value());
  TDB_ASSERT_ERROR(observe_cells(*bucket_), ErrorKind::Integrity,
                   "remote floor exists without a head");
  // Once some head exists, the missing-head refusal no longer applies. The observation now fails
  // on decoding `{}`, again with an integrity error, so a bad head is not mistaken for an absent
  // one.
  ASSERT_TRUE(inner_->head_swap(std::nullopt, test::bytes_of("{}")).value());
  EXPECT_EQ(observe_cells(*bucket_).error().kind(), ErrorKind::Integrity) << "an undecodable head";
}

TEST_F(RemoteReaderTest, TheHeadResolvesToItsVerifiedSnapshot) {
  chain_.publish_many(2);
  auto remote = reader();
  const auto head = remote.resolve_head().value();
  ASSERT_TRUE(head.has_value());
  // The result carries the head exactly as stored, not a re-encoding of the decoded value. This
  // matters because cells are compared by their bytes.
  EXPECT_EQ(head->head_bytes, inner_->head_get().value());
  EXPECT_EQ(head->snapshot->revision->digest, chain_.revision(1));
  EXPECT_EQ(*head->snapshot->pieces, chain_.pieces(1));

  Head cleaning = chain_.head();
  // The head still names the revision that this reader has just resolved, yet it is refused: a
  // snapshot already in the cache does not get round the check of the head's state. The error is a
  // deferral, not damage.
  cleaning.state = HeadState::Cleaning;
  chain_.set_head(cleaning);
  TDB_ASSERT_ERROR(remote.resolve_head(), ErrorKind::SyncDeferred,
                   "remote head is in a cleaning tenure");
}

TEST_F(RemoteReaderTest, AHeadNamingAbsentObjectsIsDamageUnlessItMoved) {
  chain_.publish_many(2);
  // The manifest's name can be learned only from the revision that refers to it. Removing the
  // manifest leaves the head and the revision readable, so resolution gets as far as the manifest
  // before it fails.
  const Digest manifest =
      wire_records::decode_revision(chain_.revision_bytes(1)).value().manifest_digest();
  TDB_ASSERT_OK(inner_->remove(wire_records::manifest_key(manifest).value()));
  TDB_ASSERT_ERROR(reader().resolve_head(), ErrorKind::Integrity,
                   "remote head snapshot metadata is missing");

  // A publisher swaps the head while the manifest is being fetched.
  bucket_->before_each([&](const test::BucketCall& call) {
    // The swap must fall between reading the head and finding the manifest absent, so it is tied
    // to the manifest's own `Get`. `set_head` writes to the inner storage and therefore does not
    // enter this hook again.
    if (call.operation == BucketOperation::Get && call.key->text().starts_with("manifests/")) {
      Head moved = chain_.head();
      // Raising the epoch is enough to count as a move, even though the head still names the same
      // revision. The absent manifest is then reported as a deferral, since the head that led to
      // it is no longer current.
      moved.epoch += 1;
      chain_.set_head(moved);
    }
  });
  TDB_ASSERT_ERROR(reader().resolve_head(), ErrorKind::SyncDeferred,
                   "remote head changed while its snapshot was resolved");
}

TEST_F(RemoteReaderTest, TheSnapshotCacheKeepsTheTwoMostRecentlyUsed) {
  chain_.publish_many(3);
  const Digest a = chain_.revision(0), b = chain_.revision(1), c = chain_.revision(2);
  auto remote = reader();
  // Traced with room for two: after a and b the list is {a, b}; using a again gives {b, a}; c then
  // evicts b and leaves {a, c}. Eviction by age of insertion would have dropped a instead.
  for (const Digest& digest : {a, b, a, c}) TDB_ASSERT_OK(remote.resolve_revision(digest));
  EXPECT_EQ(remote.cached_revisions(), (std::vector{a, c}));

  // The counts start afresh here and are not reset again, so the later checks on b's manifest and
  // revision cover only what the copy fetched.
  bucket_->reset_counts();
  const auto again = remote.resolve_revision(a).value();
  EXPECT_EQ(bucket_->total_calls(), 0u);
  // A hit makes no storage call but still counts as a use: a moves to the end, where the most
  // recently used entry stands, and c becomes the next to be evicted.
  EXPECT_EQ(remote.cached_revisions(), (std::vector{c, a}));

  // A copy starts with the same snapshots and goes its own way.
  RemoteReader copy = remote;
  EXPECT_EQ(copy.resolve_revision(a).value(), again);
  // In the copy, b evicts c. The original still lists {c, a}, so the snapshot lists are separate
  // after copying, whereas the retained-history cache remains one shared object.
  TDB_ASSERT_OK(copy.resolve_revision(b));
  EXPECT_EQ(remote.cached_revisions(), (std::vector{c, a}));
  EXPECT_EQ(copy.history_cache(), remote.history_cache());
  // The copy reads b's manifest again; the revision object it does not, as
  // every copy shares the revisions read lately.
  const Digest b_manifest =
      wire_records::decode_revision(chain_.revision_bytes(1)).value().manifest_digest();
  EXPECT_EQ(
      bucket_->calls(BucketOperation::Get, wire_records::manifest_key(b_manifest).value().text()),
      1u);
  EXPECT_EQ(bucket_->calls(BucketOperation::Get, wire_records::revision_key(b).value().text()), 0u);

  remote.clear_snapshot_cache();
  EXPECT_TRUE(remote.cached_revisions().empty());
}

TEST_F(RemoteReaderTest, AManifestsRepeatedChunkIsReadOnce) {
  const Bytes page = RevisionChain::page(0, 1);
  const Digest piece = Digest::of(page);
  // The revision is built by hand from the bottom up, because each object is named by the digest
  // of its bytes and the object above it needs that name: piece, chunk, manifest, then revision.
  TDB_ASSERT_OK(inner_->put(wire_records::piece_key(piece).value(), chain_.piece_envelope(page)));
  const Chunk chunk = Chunk::create({piece}).value();
  const Bytes chunk_bytes = wire_records::encode_chunk(chunk);
  const Digest chunk_digest = Digest::of(chunk_bytes);
  TDB_ASSERT_OK(inner_->put(wire_records::chunk_key(chunk_digest).value(), chunk_bytes));
  // The one-piece chunk is listed twice, so the manifest stands for two entries backed by a single
  // stored chunk.
  const Manifest manifest{{chunk_digest, chunk_digest}, {chunk, chunk}};
  const Bytes manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
  TDB_ASSERT_OK(
      inner_->put(wire_records::manifest_key(Digest::of(manifest_bytes)).value(), manifest_bytes));
  const Revision revision =
      wire_records::make_revision(std::nullopt, manifest, "client-1",
                                  SqliteEngineProfile::WalExclusiveV1, 1, {}, {}, std::nullopt)
          .value();
  const Bytes revision_bytes = wire_records::encode_revision(revision).value();
  const Digest digest = Digest::of(revision_bytes);
  TDB_ASSERT_OK(inner_->put(wire_records::revision_key(digest).value(), revision_bytes));

  const auto snapshot = reader().resolve_revision(digest).value();
  // Reading the chunk once must not collapse the list: both places are filled from the same chunk,
  // giving {piece, piece}, while the bucket sees one `Get` for it.
  EXPECT_EQ(*snapshot->pieces, (std::vector{piece, piece}));
  EXPECT_EQ(bucket_->calls(BucketOperation::Get, wire_records::chunk_key(chunk_digest)->text()),
            1u);
  EXPECT_TRUE(snapshot->revision->revision.transaction_ids().empty())
      << "a revision without transactions is valid";
}

TEST_F(RemoteReaderTest, EveryObjectIsCheckedAgainstItsName) {
  chain_.publish_many(2);
  // Rebuilding the manifest from the piece list gives the same chunk digests as the published one,
  // which yields the name of a chunk that the revision really uses.
  const Digest chunk = [&] {
    return wire_records::build_manifest(chain_.pieces(1)).chunk_digests.front();
  }();
  const BucketKey key = wire_records::chunk_key(chunk).value();
  TDB_ASSERT_OK(inner_->remove(key));
  // The replacement is a properly encoded chunk with other content. It would decode without
  // complaint, so only the comparison of its digest with its name can refuse it.
  TDB_ASSERT_OK(inner_->put(key, wire_records::encode_chunk(Chunk::create({chunk}).value())));
  auto remote = reader();
  TDB_ASSERT_ERROR(remote.resolve_revision(chain_.revision(1)), ErrorKind::Integrity,
                   "content-addressed object digest disagrees with its name");
  EXPECT_TRUE(remote.cached_revisions().empty()) << "a failure leaves the cache as it was";
  // Bytes handed in by the caller pass the same check as fetched ones: revision 1's bytes are
  // valid in themselves but are refused under revision 0's digest.
  TDB_ASSERT_ERROR(remote.decode_revision_header(chain_.revision(0), chain_.revision_bytes(1)),
                   ErrorKind::Integrity, "content-addressed object digest disagrees with its name");
}

// A revision is read for its header: its recipes wait in the object's bytes
// and are refused, as a whole read refuses them, by the reader that opens
// them; the object is fetched once for every copy of the reader.
TEST_F(RemoteReaderTest, ARevisionHeaderLeavesItsRecipesToTheirReader) {
  chain_.publish();
  const std::string good(chain_.revision_bytes(0).begin(), chain_.revision_bytes(0).end());
  std::string damaged = good;
  const std::string params = R"("params":"U1ZCMQAAAAA=")";
  // Without this guard a missing match would pass `npos` to `replace`, which throws, and the test
  // would end in an exception instead of a clear failure.
  ASSERT_NE(damaged.find(params), std::string::npos);
  damaged.replace(damaged.find(params), params.size(), R"("params":"%%")");
  const Bytes bytes = test::bytes_of(damaged);
  // The digest is taken after the damage, so the object agrees with its name. What remains wrong
  // is the recipe's `params`, which is not valid base64.
  const Digest digest = Digest::of(bytes);
  TDB_ASSERT_OK(inner_->put(wire_records::revision_key(digest).value(), bytes));

  auto remote = reader();
  const SharedRemoteRevision header = remote.resolve_revision_header(digest).value();
  EXPECT_EQ(header->revision.manifest_digest(),
            wire_records::decode_revision(chain_.revision_bytes(0))->manifest_digest());
  // A full decode of the same bytes supplies the expected text, so the lazy path is held to the
  // very message that an eager read gives.
  const auto whole = wire_records::decode_revision(bytes);
  ASSERT_FALSE(whole.has_value());
  TDB_ASSERT_ERROR(remote.revision_recipes(*header), ErrorKind::Integrity,
                   whole.error().message());

  // Copies share what one of them read.
  const std::uint64_t gets = bucket_->calls(BucketOperation::Get);
  RemoteReader copy = remote;
  // Clearing drops the copy's snapshots but not the revisions shared between copies, so the next
  // line gets the identical object back without a fetch.
  copy.clear_snapshot_cache();
  EXPECT_EQ(copy.resolve_revision_header(digest).value(), header);
  TDB_ASSERT_OK(copy.resolve_revision(chain_.revision(0)));
  TDB_ASSERT_OK(remote.resolve_revision(chain_.revision(0)));
  // The good revision once, its manifest and chunk once per reader.
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), gets + 5);
  EXPECT_EQ(remote.revision_recipes(*remote.resolve_revision_header(chain_.revision(0)).value())
                .value()
                ->front()
                .transaction_id(),
            "tx-0");
}

// Revision records as read by readers of other identities, and piece
// envelopes of every refusal: each codec failure keeps its text and takes
// the kind of its variant.
TEST_F(RemoteReaderTest, CodecFailuresMapToTheirKinds) {
  const auto key = test::chain_key(1);
  const auto other_key = test::chain_key(2);
  // The sealed chain has a bucket of its own that no reader below opens: `decode_revision_header`
  // is given digest and bytes directly, so only the reader's options matter.
  auto sealed_bucket = std::make_shared<MemoryBucketStorage>();
  RevisionChain sealed(sealed_bucket, keyed(key));
  sealed.publish();
  chain_.publish();

  // `chain` fixes how the revision was written and `reader` the identity it is read with; each row
  // is one disagreement between the two.
  struct HeaderCase {
    const char* name;
    const RevisionChain* chain;
    ChainOptions reader;
    ErrorKind kind;
    std::string message;
  };
  // A missing key and a wrong key have different kinds, so a caller can tell when to ask for a
  // key. A key configured for plaintext data is refused, not ignored, and a different profile is a
  // contract violation, not damage.
  const HeaderCase headers[] = {
      {"sealed without key",
       &sealed,
       {},
       ErrorKind::KeyRequired,
       "piece encryption key is required"},
      {"sealed under another key", &sealed, keyed(other_key), ErrorKind::WrongKeyOrCorrupt,
       "revision encryption key identity disagrees"},
      {"plain with a key", &chain_, keyed(key), ErrorKind::WrongKeyOrCorrupt,
       "configured encryption key disagrees with plaintext revision"},
      {"another profile", &chain_, profiled(SqliteEngineProfile::RollbackV1),
       ErrorKind::ContractViolation, "remote revision uses a different SQLite engine profile"},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.name);
    auto remote = test::platform_reader(bucket_, c.reader);
    TDB_ASSERT_ERROR(
        remote.decode_revision_header(c.chain->revision(0), c.chain->revision_bytes(0)), c.kind,
        c.message);
  }
  // The digest is computed from this very text, so the name check passes and the failure comes
  // from parsing.
  const Bytes not_json = test::bytes_of("not json");
  EXPECT_EQ(reader().decode_revision_header(Digest::of(not_json), not_json).error().kind(),
            ErrorKind::Integrity);
  // The counterpart to the refusals: the same sealed bytes are accepted once the reader holds the
  // key they were written with.
  TDB_ASSERT_OK(test::platform_reader(bucket_, keyed(key))
                    .decode_revision_header(sealed.revision(0), sealed.revision_bytes(0)));

  const Bytes page = RevisionChain::page(0, 1);
  const Digest digest = Digest::of(page);
  // The read fixes the digest that the decoded plaintext must have, so a single read serves all
  // the envelopes below.
  const PreparedPieceRead read{chain_.revision(0), 1, digest,
                               wire_records::piece_key(digest).value()};
  const Bytes plain = wire::encode_plain_piece(page).value();
  const Bytes sealed_piece = wire::encode_sealed_piece(key, page).value();
  // Byte 0 of an envelope is its version and byte 1 its flags. Each copy changes one of them, so
  // that each refusal has a single cause.
  Bytes version_three = plain;
  version_three[0] = 3;
  Bytes unknown_flags = plain;
  unknown_flags[1] = 0xff;
  // This envelope is well formed and opens normally; it fails only because its plaintext hashes to
  // something other than the digest the read asks for.
  const Bytes other_page = wire::encode_plain_piece(RevisionChain::page(0, 2)).value();
  struct PieceCase {
    const char* name;
    Bytes envelope;
    std::optional<wire::EncryptionKey> key;
    ErrorKind kind;
    std::string message;
  };
  const PieceCase pieces[] = {
      {"version 3", version_three, std::nullopt, ErrorKind::FormatVersionUnsupported,
       "unsupported wire format version: 3"},
      {"unknown flags", unknown_flags, std::nullopt, ErrorKind::Integrity,
       "invalid piece envelope: unknown flags"},
      {"sealed without key", sealed_piece, std::nullopt, ErrorKind::KeyRequired,
       "piece encryption key is required"},
      {"plain with a key", plain, key, ErrorKind::WrongKeyOrCorrupt,
       "configured encryption key disagrees with plaintext piece"},
      {"another page", other_page, std::nullopt, ErrorKind::WrongKeyOrCorrupt,
       "piece plaintext digest is incorrect"},
  };
  for (const auto& c : pieces) {
    SCOPED_TRACE(c.name);
    TDB_ASSERT_ERROR(PreparedPieceDecoder(c.key).decode(read, c.envelope), c.kind, c.message);
  }
  // A sealed envelope with the right key returns the original page, and its digest is checked
  // against the plaintext, not against the sealed bytes.
  EXPECT_EQ(PreparedPieceDecoder(key).decode(read, sealed_piece).value(), page);
}

TEST_F(RemoteReaderTest, ASharedHistoryCacheMustBelongToTheSameRemote) {
  auto remote = reader();
  const auto batch = std::make_shared<const PlatformImmutableBatchReader>(
      PlatformImmutableBatchReader::create(1).value());
  // Bucket, profile and the absence of a key all match those of the first reader, so its cache is
  // adopted as the same object and not copied.
  const auto shared =
      RemoteReader::with_retained_history_cache(bucket_, SqliteEngineProfile::WalExclusiveV1,
                                                std::nullopt, batch, remote.history_cache())
          .value();
  EXPECT_EQ(shared.history_cache(), remote.history_cache());
  // Only the bucket differs here. Adopting the cache would let history verified in one bucket
  // answer for another, so construction itself fails.
  TDB_ASSERT_ERROR(RemoteReader::with_retained_history_cache(
                       std::make_shared<MemoryBucketStorage>(), SqliteEngineProfile::WalExclusiveV1,
                       std::nullopt, batch, remote.history_cache()),
                   ErrorKind::ContractViolation,
                   "retained-history cache belongs to another remote identity");
  // 257 is the first value above the permitted range of 1 to 256; it is refused with an error, not
  // lowered to the limit.
  TDB_ASSERT_ERROR(RemoteReader::with_platform_reader(bucket_, SqliteEngineProfile::WalExclusiveV1,
                                                      std::nullopt, 257),
                   ErrorKind::ContractViolation,
                   "immutable read concurrency must be between 1 and 256");
}

}  // namespace
}  // namespace tessoradb::runtime
