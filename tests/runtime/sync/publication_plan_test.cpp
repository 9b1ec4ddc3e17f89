#include "runtime/sync/publication_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "plan_test_support.hpp"
#include "runtime/domain/wire_records/recipe_fixtures.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "support/domain_values.hpp"
#include "support/test_support.hpp"
#include "support/thread_sanitizer.hpp"

namespace tessoradb::runtime::publication {
namespace {

using namespace test_plan;
using test::digest_of_char;

const ClientId kClient = *ClientId::parse(std::string_view("client-1"));

Result<PublicationPlan> plan_of(const PrefixSnapshot& snapshot,
                                std::optional<wire::KeyBytes> key = std::nullopt) {
  return make_publication_plan(digest_of_char('f'), snapshot,
                               wire_records::build_manifest(snapshot.piece_digests), kClient,
                               SqliteEngineProfile::RollbackV1, key);
}

std::vector<Digest> digests_of(const std::vector<EncodedChunk>& chunks) {
  std::vector<Digest> out;
  for (const EncodedChunk& chunk : chunks) out.push_back(chunk.digest);
  return out;
}

TEST(PublicationPlan, OneCommitWritingOnePiece) {
  const Digest written = numbered(1000);
  const PrefixSnapshot snapshot = snapshot_of(digest_of_char('c'), numbered_pieces(300),
                                              {make_commit(9, "tx-1", 300, 300, {{5, written}})});
  auto plan = plan_of(snapshot);
  TDB_ASSERT_OK(plan);

  const Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);
  ASSERT_EQ(manifest.chunk_digests.size(), 2u);
  EXPECT_EQ(plan->revision_record().hot_pieces(), std::vector<std::uint64_t>{5});
  EXPECT_EQ(plan->new_pieces(), std::vector<Digest>{written});
  EXPECT_EQ(digests_of(plan->changed_chunks()), std::vector<Digest>{manifest.chunk_digests[0]});
  EXPECT_EQ(digests_of(plan->all_chunks()), manifest.chunk_digests);
  for (const EncodedChunk& chunk : plan->all_chunks()) {
    EXPECT_EQ(Digest::of(chunk.bytes), chunk.digest);
  }

  // The revision follows the base, names the manifest, carries the last
  // sequence and the recipes, and is named by its bytes.
  const Revision& revision = plan->revision_record();
  EXPECT_EQ(revision.parent(), digest_of_char('c'));
  EXPECT_EQ(revision.seq(), 9u);
  EXPECT_EQ(revision.transaction_ids().strings(), std::vector<std::string>{"tx-1"});
  EXPECT_EQ(revision.manifest_digest(), Digest::of(plan->manifest_bytes()));
  EXPECT_EQ(revision.root(), wire_records::manifest_root(manifest.chunk_digests));
  EXPECT_EQ(plan->revision_digest(), Digest::of(plan->revision_bytes()));
  EXPECT_EQ(wire_records::decode_revision(plan->revision_bytes()), revision);
  EXPECT_EQ(plan->identifier(), digest_of_char('f'));
  EXPECT_EQ(plan->snapshot(), snapshot);
  EXPECT_EQ(plan->all_pieces().size(), 300u);
  EXPECT_EQ(plan->client_id(), "client-1");
  EXPECT_EQ(plan->engine_profile(), SqliteEngineProfile::RollbackV1);
}

TEST(PublicationPlan, ShrinkingMarksTheCutChunkOnly) {
  const struct {
    std::uint64_t to;
    std::vector<std::size_t> changed;  // chunk numbers
  } cases[] = {
      {513, {2}},  // (513 - 1) / 256
      {512, {}},   // whole chunks dropped, the rest untouched
      {1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const PrefixSnapshot snapshot = snapshot_of(digest_of_char('c'), numbered_pieces(600),
                                                {make_commit(1, "t", 600, c.to, {})});
    auto plan = plan_of(snapshot);
    TDB_ASSERT_OK(plan);
    const Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);
    std::vector<Digest> expected;
    for (std::size_t number : c.changed) expected.push_back(manifest.chunk_digests[number]);
    EXPECT_EQ(digests_of(plan->changed_chunks()), expected);
    EXPECT_TRUE(plan->new_pieces().empty());
    EXPECT_TRUE(plan->revision_record().hot_pieces().empty());
  }
}

TEST(PublicationPlan, LaterCommitsDecideWhatIsUploaded) {
  // Piece 0 is written twice; the first content is gone by the end of the
  // prefix. Piece 700 is written and then cut away by a shrink, so neither
  // its image, its hot index nor its chunk number (2) survive: 300 pieces
  // leave two chunks.
  const Digest first = numbered(5000);
  const Digest second = numbered(5001);
  const Digest dropped = numbered(5002);
  const PrefixSnapshot snapshot =
      snapshot_of(std::nullopt, numbered_pieces(600),
                  {make_commit(1, "t1", 600, 600, {{0, first}}),
                   make_commit(2, "t2", 600, 701,
                               [&] {
                                 std::vector<AfterImage> images;
                                 for (std::uint64_t i = 600; i < 701; ++i)
                                   images.push_back({i, i == 700 ? dropped : numbered(i)});
                                 return images;
                               }()),
                   make_commit(3, "t3", 701, 300, {{0, second}})});
  auto plan = plan_of(snapshot);
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(plan->new_pieces(), std::vector<Digest>{second});
  EXPECT_EQ(plan->revision_record().hot_pieces(), std::vector<std::uint64_t>{0});
  const Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);
  ASSERT_EQ(manifest.chunk_digests.size(), 2u);
  // Chunk 0 (written), chunk 1 (300 = cut short by the shrink).
  EXPECT_EQ(digests_of(plan->changed_chunks()), manifest.chunk_digests);
  EXPECT_EQ(plan->revision_record().parent(), std::nullopt);
  EXPECT_EQ(plan->revision_record().seq(), 3u);
  EXPECT_EQ(plan->revision_record().transaction_ids().strings(),
            (std::vector<std::string>{"t1", "t2", "t3"}));
  // What the publication's outcome lists, and the digest naming the bytes.
  EXPECT_EQ(plan->transaction_ids(), snapshot.transaction_ids());
  EXPECT_EQ(plan->revision_digest(), Digest::of(plan->revision_bytes()));
}

TEST(PublicationPlan, AnOverwrittenImageIsUploadedWhenTheDatabaseHoldsItElsewhere) {
  // Piece 0 is written with `kept`, then with `last`; the base already
  // holds `kept` at piece 1, so the published database still reads it.
  const Digest kept = numbered(6000);
  const Digest last = numbered(6001);
  std::vector<Digest> base = numbered_pieces(2);
  base[1] = kept;
  std::vector<Digest> after = base;
  after[0] = last;
  const PrefixSnapshot snapshot =
      snapshot_of(std::nullopt, after,
                  {make_commit(1, "t1", 2, 2, {{0, kept}}), make_commit(2, "t2", 2, 2, {{0, last}})});
  auto plan = plan_of(snapshot);
  TDB_ASSERT_OK(plan);
  std::vector<Digest> expected = {kept, last};
  std::ranges::sort(expected);
  EXPECT_EQ(plan->new_pieces(), expected);
}

TEST(PublicationPlan, ManyRewritesOfOnePageUploadWhatTheDatabaseStillHolds) {
  // More displaced images than pieces: one of the overwritten contents of
  // piece 0 is still the database's at piece 2, the others are gone.
  std::vector<Digest> after = numbered_pieces(3);
  after[0] = numbered(7049);
  after[2] = numbered(7003);
  std::vector<LocalCommit> commits;
  for (std::uint64_t i = 0; i < 50; ++i) {
    commits.push_back(
        make_commit(i + 1, "t" + std::to_string(i), 3, 3, {{0, numbered(7000 + i)}}));
  }
  auto plan = plan_of(snapshot_of(std::nullopt, after, std::move(commits)));
  TDB_ASSERT_OK(plan);
  std::vector<Digest> expected = {numbered(7049), numbered(7003)};
  std::ranges::sort(expected);
  EXPECT_EQ(plan->new_pieces(), expected);
}

TEST(PublicationPlan, IdenticalChunksAreEncodedAndListedOnce) {
  // Pages 0-255 and 256-511 hold the same digests, so chunks 0 and 1 share
  // a name; both are touched.
  std::vector<Digest> base = numbered_pieces(256);
  const std::vector<Digest> copy = base;
  base.insert(base.end(), copy.begin(), copy.end());
  base.push_back(numbered(9999));
  const PrefixSnapshot snapshot = snapshot_of(
      digest_of_char('c'), base,
      {make_commit(1, "t", 513, 513, {{3, numbered(3)}, {259, numbered(3)}, {512, numbered(7)}})});
  auto plan = plan_of(snapshot);
  TDB_ASSERT_OK(plan);
  ASSERT_EQ(plan->manifest().size(), 3u);
  EXPECT_EQ(plan->manifest()[0], plan->manifest()[1]);
  EXPECT_EQ(digests_of(plan->all_chunks()),
            (std::vector<Digest>{plan->manifest()[0], plan->manifest()[2]}));
  EXPECT_EQ(digests_of(plan->changed_chunks()),
            (std::vector<Digest>{plan->manifest()[0], plan->manifest()[2]}));
  EXPECT_EQ(plan->revision_record().hot_pieces(), (std::vector<std::uint64_t>{3, 259, 512}));
  // Two images share one digest: uploaded once, ascending by text.
  std::vector<Digest> expected = {numbered(3), numbered(7)};
  std::ranges::sort(expected);
  EXPECT_EQ(plan->new_pieces(), expected);
}

TEST(PublicationPlan, Refusals) {
  const PrefixSnapshot empty{digest_of_char('c'), {}, numbered_pieces(2)};
  TDB_ASSERT_ERROR(plan_of(empty), ErrorKind::ContractViolation,
                   "publication requires a non-empty frozen prefix");

  const PrefixSnapshot snapshot =
      snapshot_of(digest_of_char('c'), numbered_pieces(300),
                  {make_commit(1, "t", 300, 300, {{5, numbered(900)}})});

  Manifest misnamed = wire_records::build_manifest(snapshot.piece_digests);
  misnamed.chunk_digests[1] = digest_of_char('e');
  TDB_ASSERT_ERROR(make_publication_plan(digest_of_char('f'), snapshot, misnamed, kClient,
                                         SqliteEngineProfile::RollbackV1, std::nullopt),
                   ErrorKind::Integrity, "chunk digest disagrees with its manifest name");

  // A repeated name must name the same chunk at every place it stands, not
  // only where it first occurs: otherwise the revision would name the first
  // chunk's pages twice.
  const PrefixSnapshot doubled = snapshot_of(digest_of_char('c'), numbered_pieces(512),
                                             {make_commit(1, "t", 512, 512, {{5, numbered(900)}})});
  Manifest repeated = wire_records::build_manifest(doubled.piece_digests);
  repeated.chunk_digests[1] = repeated.chunk_digests[0];
  TDB_ASSERT_ERROR(make_publication_plan(digest_of_char('f'), doubled, repeated, kClient,
                                         SqliteEngineProfile::RollbackV1, std::nullopt),
                   ErrorKind::Integrity, "chunk digest disagrees with its manifest name");

  // A manifest that is sound in itself but lists other pages than the
  // snapshot would publish a revision of another database.
  const std::vector<Manifest> foreign = {
      wire_records::build_manifest(numbered_pieces(300, 1)),
      wire_records::build_manifest(numbered_pieces(256)),
      [&] {
        Manifest m = wire_records::build_manifest(snapshot.piece_digests);
        m.chunks.pop_back();
        return m;
      }(),
  };
  for (const Manifest& manifest : foreign) {
    TDB_ASSERT_ERROR(make_publication_plan(digest_of_char('f'), snapshot, manifest, kClient,
                                           SqliteEngineProfile::RollbackV1, std::nullopt),
                     ErrorKind::ContractViolation,
                     "publication manifest disagrees with its snapshot");
  }

  // Record-building wire errors become runtime errors of their kind.
  auto bad_text = Recipe::create("t", {Statement{"SELECT '\xff'", {}}});
  ASSERT_TRUE(bad_text);
  auto commit =
      LocalCommit::create(1, *TransactionId::parse(std::string_view("t")), CaptureProfile::Rollback,
                          1, 1, std::move(*bad_text), {{0, numbered(1)}});
  ASSERT_TRUE(commit);
  const PrefixSnapshot unwritable{std::nullopt, {*commit}, {numbered(1)}};
  TDB_ASSERT_ERROR(plan_of(unwritable), ErrorKind::Integrity,
                   "invalid wire record: recipe text is not valid UTF-8");
}

// What a plan must hold, computed the plain way from the whole database
// and its manifest: every distinct piece sorted, every chunk encoded, and
// the changed ones filtered from those.
struct FullPlan {
  std::vector<Digest> all_pieces;
  std::vector<Digest> new_pieces;
  std::vector<EncodedChunk> all_chunks;
  std::vector<EncodedChunk> changed_chunks;
  std::vector<std::uint8_t> manifest_bytes;
};

FullPlan full_plan_of(const PrefixSnapshot& snapshot, const Manifest& manifest) {
  FullPlan full;
  const std::vector<Digest>& pieces = snapshot.piece_digests;
  const std::set<Digest> distinct(pieces.begin(), pieces.end());
  full.all_pieces.assign(distinct.begin(), distinct.end());
  std::set<Digest> written;
  std::set<std::uint64_t> numbers;
  for (const LocalCommit& commit : snapshot.commits) {
    for (const AfterImage& image : commit.after_images()) {
      if (distinct.contains(image.digest)) written.insert(image.digest);
      if (image.index < pieces.size()) numbers.insert(image.index / Chunk::kMaxPieces);
    }
    if (commit.piece_count() < commit.previous_piece_count() &&
        commit.piece_count() % Chunk::kMaxPieces != 0) {
      numbers.insert((commit.piece_count() - 1) / Chunk::kMaxPieces);
    }
  }
  full.new_pieces.assign(written.begin(), written.end());
  std::unordered_set<Digest> changed;
  for (const std::uint64_t number : numbers) {
    if (number < manifest.chunk_digests.size()) changed.insert(manifest.chunk_digests[number]);
  }
  std::unordered_set<Digest> seen;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const Digest& name = manifest.chunk_digests[i];
    if (!seen.insert(name).second) continue;
    EncodedChunk chunk{name, wire_records::encode_chunk(manifest.chunks[i])};
    EXPECT_EQ(Digest::of(chunk.bytes), name);
    if (changed.contains(name)) full.changed_chunks.push_back(chunk);
    full.all_chunks.push_back(std::move(chunk));
  }
  full.manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
  return full;
}

// Random prefixes over a small pool of page contents, so that pages and
// whole chunks repeat, images are overwritten later by other content or
// land past a later shrink, and the database grows and shrinks across chunk
// borders.
PrefixSnapshot random_prefix(std::mt19937_64& random) {
  const auto below = [&](std::uint64_t bound) { return random() % bound; };
  const std::size_t pool = 2 + below(30);
  const auto pooled = [&] { return numbered(below(pool)); };
  std::vector<Digest> base;
  const std::size_t base_count = below(1200);
  for (std::size_t i = 0; i < base_count; ++i) {
    // Runs of one content make whole chunks identical.
    base.push_back(below(3) == 0 ? numbered(0) : pooled());
  }
  std::vector<LocalCommit> commits;
  std::uint64_t count = base_count;
  const std::size_t commit_count = 1 + below(4);
  for (std::size_t c = 0; c < commit_count; ++c) {
    const std::uint64_t previous = count;
    const std::uint64_t lower = count > 600 ? count - 600 : 0;
    count = std::max<std::uint64_t>(1, lower + below(count - lower + 600));
    std::map<std::uint64_t, Digest> images;
    for (std::uint64_t index = previous; index < count; ++index) images.emplace(index, pooled());
    // At least one image: a commit must change a page or the size.
    const std::size_t extra = 1 + below(6);
    for (std::size_t k = 0; k < extra; ++k) images.insert_or_assign(below(count), pooled());
    std::vector<AfterImage> sorted;
    for (const auto& [index, digest] : images) sorted.push_back({index, digest});
    commits.push_back(
        make_commit(c + 1, "tx-" + std::to_string(c), previous, count, std::move(sorted)));
  }
  return snapshot_of(digest_of_char('c'), base, std::move(commits));
}

// The test starts no thread: ThreadSanitizer runs the first tenth of the
// rounds, the plain and AddressSanitizer trees all of them.
TEST(PublicationPlan, CostsTheChangeYetMatchesTheFullPlan) {
  std::mt19937_64 random(35);
  const std::size_t rounds = test::single_threaded_size(300, 30);
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const PrefixSnapshot snapshot = random_prefix(random);
    const Manifest built = wire_records::build_manifest(snapshot.piece_digests);
    const FullPlan full = full_plan_of(snapshot, built);
    // The same manifest as a reader has it: its chunks know no digest.
    // They are made as `decode_chunk` makes them (its round trip is the
    // manifest records' own test), without encoding and parsing every chunk
    // of every round once more.
    Manifest decoded{built.chunk_digests, {}};
    for (const Chunk& chunk : built.chunks) {
      decoded.chunks.push_back(*Chunk::create(chunk.piece_digests()));
    }
    const Manifest* const manifests[] = {&built, &decoded};
    for (const Manifest* manifest : manifests) {
      auto plan = make_publication_plan(digest_of_char('f'), snapshot, *manifest, kClient,
                                        SqliteEngineProfile::RollbackV1, std::nullopt);
      TDB_ASSERT_OK(plan);
      EXPECT_EQ(plan->new_pieces(), full.new_pieces);
      EXPECT_EQ(plan->changed_chunks(), full.changed_chunks);
      EXPECT_EQ(plan->manifest_bytes(), full.manifest_bytes);
      EXPECT_EQ(plan->all_chunks(), full.all_chunks);
      EXPECT_EQ(plan->all_pieces(), full.all_pieces);
      for (const Digest& digest : full.all_pieces) EXPECT_TRUE(plan->holds_piece(digest));
      EXPECT_FALSE(plan->holds_piece(digest_of_char('e')));
    }
  }
}

TEST(PublicationPlan, MatchesEncryptionKey) {
  const wire::EncryptionKey key = key_bytes(0);
  const wire::EncryptionKey other = key_bytes(1);
  const PrefixSnapshot snapshot =
      snapshot_of(std::nullopt, {}, {make_commit(1, "t", 0, 1, {{0, numbered(0)}})});
  auto plain = plan_of(snapshot);
  auto sealed = plan_of(snapshot, wire::KeyBytes(key));
  TDB_ASSERT_OK(plain);
  TDB_ASSERT_OK(sealed);
  EXPECT_TRUE(sealed->revision_record().recipes().is_sealed());

  EXPECT_TRUE(plain->matches_encryption_key(std::nullopt));
  EXPECT_FALSE(plain->matches_encryption_key(wire::KeyBytes(key)));
  EXPECT_TRUE(sealed->matches_encryption_key(wire::KeyBytes(key)));
  EXPECT_FALSE(sealed->matches_encryption_key(wire::KeyBytes(other)));
  EXPECT_FALSE(sealed->matches_encryption_key(std::nullopt));
}

// The revision of a fixed one-commit prefix over the two-page database of
// the revision record fixtures: its digest, plain and sealed under the key
// 00 01 .. 1f, was computed outside this code base from the hand-written
// canonical record (Python hashlib, hmac and AES-GCM).
TEST(PublicationPlan, RevisionIsBitDeterministic) {
  const Digest a = digest_of_char('a');
  const Digest b = digest_of_char('b');
  const PrefixSnapshot snapshot =
      snapshot_of(digest_of_char('c'), {a}, {make_commit(4, "tx-1", 1, 2, {{1, b}})});
  const wire::EncryptionKey key = key_bytes(0);
  const struct {
    std::optional<wire::KeyBytes> key;
    std::string_view digest;
  } cases[] = {
      {std::nullopt, "679542e3f154fff94b9b583ce3f6386c302cbbda99971fcc3fe58ac62ecccee6"},
      {wire::KeyBytes(key), "b8f4efd1919efc7e2e0e7f08d9c7e236caea1e9644e74e638ff79a40b9620b80"},
  };
  for (const auto& c : cases) {
    auto first = plan_of(snapshot, c.key);
    auto second = plan_of(snapshot, c.key);
    TDB_ASSERT_OK(first);
    TDB_ASSERT_OK(second);
    EXPECT_EQ(first->revision_digest().text(), c.digest);
    EXPECT_EQ(first->revision_bytes(), second->revision_bytes());
    EXPECT_EQ(first->manifest_bytes(), second->manifest_bytes());
    EXPECT_EQ(first->all_chunks(), second->all_chunks());
  }

  const std::string expected_plain =
      R"({"client_id":"client-1","encryption_key_id":null,"engine_profile":"rollback-v1","format":2,"hot_pieces":[1],)"
      R"("manifest_digest":"0e714c672fc4aca6834e9e3b4685e498dde035ea5398a3aff993555649512867",)"
      R"("parent":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","recipes":[)" +
      test_recipes::kLegacyJson +
      R"(],"root":"69ccb9c45a7d726f5517d1c209c3ba676fd233e456b57b4cf7a35cc65ac35fb2","seq":4,)"
      R"("transaction_ids":["tx-1"]})";
  auto plain = plan_of(snapshot);
  TDB_ASSERT_OK(plain);
  EXPECT_EQ(std::string(plain->revision_bytes().begin(), plain->revision_bytes().end()),
            expected_plain);
}

TEST(PublicationPlan, BucketKeys) {
  const Digest d = digest_of_char('d');
  auto manifest = manifest_key(d);
  auto revision = revision_key(d);
  TDB_ASSERT_OK(manifest);
  TDB_ASSERT_OK(revision);
  EXPECT_EQ(manifest->text(), "manifests/" + std::string(64, 'd'));
  EXPECT_EQ(revision->text(), "revisions/" + std::string(64, 'd'));
}

}  // namespace
}  // namespace tessoradb::runtime::publication
