// The publication object stream: what each mode stores, in which order, and
// the refusals of objects that are missing or disagree with their names.
#include "runtime/sync/publication_object_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plan_test_support.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "support/domain_values.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime::publication_object_source_test {
namespace {

using namespace test_plan;
using test::digest_of_char;

const ClientId kClient = *ClientId::parse(std::string_view("client-1"));

// Three pages (seeds 1, 2, 3); one commit wrote page 2 over a base of two.
struct Fixture {
  std::optional<Digest> base = digest_of_char('c');
  std::shared_ptr<MapPieceSource> pieces = std::make_shared<MapPieceSource>();
  std::shared_ptr<MemoryBucketStorage> bucket = std::make_shared<MemoryBucketStorage>();
  RemoteReader reader =
      RemoteReader::with_platform_reader(bucket, SqliteEngineProfile::RollbackV1, std::nullopt, 2)
          .value();

  // `commits` commits, each writing page 3 as piece 2.
  PreparedSync prepared(std::uint64_t commits = 1) const {
    std::vector<LocalCommit> written;
    for (std::uint64_t n = 0; n < commits; ++n) {
      written.push_back(make_commit(7 + n, "tx-" + std::to_string(n + 1), n == 0 ? 2 : 3, 3,
                                    {{2, page_digest(3)}}));
    }
    PrefixSnapshot snapshot =
        snapshot_of(base, {page_digest(1), page_digest(2)}, std::move(written));
    const Digest identifier = digest_of_char('f');
    auto plan = publication::make_publication_plan(
        identifier, snapshot, wire_records::build_manifest(snapshot.piece_digests), kClient,
        SqliteEngineProfile::RollbackV1, std::nullopt);
    EXPECT_TRUE(plan) << plan.error().debug_string();
    auto shared = std::make_shared<const PublicationPlan>(std::move(*plan));
    auto made = PreparedSync::create(identifier, snapshot, kClient, SqliteEngineProfile::RollbackV1,
                                     std::nullopt, pieces, shared);
    EXPECT_TRUE(made) << made.error().debug_string();
    return std::move(*made);
  }
};

publication::EncodedProof proof_of(std::string_view text) {
  Bytes bytes(text.begin(), text.end());
  return {Digest::of(bytes), std::move(bytes)};
}

// Drains the source: the keys yielded, or the first error.
Result<std::vector<std::string>> drain(ImmutableObjectSource& source) {
  std::vector<std::string> keys;
  for (;;) {
    auto next = source.next_object();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return keys;
    // What a writer does before the put: the object's own checks.
    auto object = finished(std::move(**next));
    if (!object) return std::unexpected(std::move(object.error()));
    keys.emplace_back(object->key.text());
  }
}

TEST(PublicationObjectSource, NormalModeStreamsNewPiecesChunksProofManifestRevisionInOrder) {
  Fixture f;
  for (std::uint8_t seed : {1, 2, 3}) f.pieces->pages[page_digest(seed)] = page(seed);
  const PreparedSync prepared = f.prepared();
  const PublicationPlan& plan = *prepared.plan();
  const auto proof = proof_of("proof");
  publication::PublicationObjectSource source(prepared, f.reader, proof, false);
  auto keys = drain(source);
  ASSERT_TRUE(keys) << keys.error().debug_string();
  std::vector<std::string> expected;
  for (const Digest& d : plan.new_pieces()) expected.push_back("pieces/" + std::string(d.text()));
  for (const auto& c : plan.changed_chunks()) {
    expected.push_back("chunks/" + std::string(c.digest.text()));
  }
  expected.push_back("proofs/" + std::string(proof.digest.text()));
  expected.emplace_back(
      publication::manifest_key(plan.revision_record().manifest_digest())->text());
  expected.emplace_back(publication::revision_key(plan.revision_digest())->text());
  EXPECT_EQ(*keys, expected);
  EXPECT_EQ(plan.new_pieces(), std::vector<Digest>{page_digest(3)});
  // Exhausted stays exhausted.
  auto after = source.next_object();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(PublicationObjectSource, CompleteModeStreamsEveryPieceAndFetchesBasePiecesNotHeld) {
  Fixture f;
  for (std::uint8_t seed : {1, 2, 3}) f.pieces->pages[page_digest(seed)] = page(seed);
  {
    const PreparedSync prepared = f.prepared();
    publication::PublicationObjectSource source(prepared, f.reader, proof_of("p"), true);
    auto keys = drain(source);
    ASSERT_TRUE(keys) << keys.error().debug_string();
    EXPECT_EQ(keys->size(), 3u + prepared.plan()->all_chunks().size() + 3u);
  }
  // A base piece no longer held locally comes from the base revision; this
  // bucket has none, so the remote read's error is the stream's.
  f.pieces->pages.erase(page_digest(1));
  const PreparedSync prepared = f.prepared();
  publication::PublicationObjectSource source(prepared, f.reader, proof_of("p"), true);
  auto keys = drain(source);
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().kind(), ErrorKind::ContractViolation);
}

TEST(PublicationObjectSource, MissingPiecesAndMisnamedObjectsAreRefused) {
  struct Case {
    const char* name;
    bool complete;
    bool without_base;
    bool bad_proof;
    ErrorKind kind;
    std::string message;
  };
  const std::string missing =
      "immutable local piece is missing: " + std::string(page_digest(3).text());
  const std::vector<Case> cases = {
      {"normal mode, new piece not held", false, false, false, ErrorKind::Integrity, missing},
      {"complete mode, new piece not held", true, false, false, ErrorKind::Integrity, missing},
      {"complete mode without a base", true, true, false, ErrorKind::Integrity,
       "immutable local piece is missing: " + std::string(page_digest(1).text())},
      {"proof bytes under another name", false, false, true, ErrorKind::Integrity,
       "ancestry proof name disagrees with its bytes"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture f;
    if (test.without_base) f.base.reset();
    for (std::uint8_t seed : {1, 2, 3}) f.pieces->pages[page_digest(seed)] = page(seed);
    if (test.bad_proof) {
      // every piece present; the proof is what fails
    } else if (test.without_base) {
      f.pieces->pages.erase(page_digest(1));
    } else {
      f.pieces->pages.erase(page_digest(3));
    }
    const PreparedSync prepared = f.prepared();
    auto proof = proof_of("proof");
    if (test.bad_proof) proof.bytes.push_back('!');
    publication::PublicationObjectSource source(prepared, f.reader, proof, test.complete);
    auto keys = drain(source);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind(), test.kind);
    EXPECT_EQ(keys.error().message(), test.message);
  }
}

// The writer runs many puts at once, so the revision record can be stored
// while a piece it names failed: a stored revision object proves nothing,
// and the write reports the piece. Running it again stores everything.
TEST(PublicationObjectSource, AFailedPieceFailsTheWriteEvenWhenTheRevisionWasStored) {
  Fixture f;
  for (std::uint8_t seed : {1, 2, 3}) f.pieces->pages[page_digest(seed)] = page(seed);
  const PreparedSync prepared = f.prepared();
  const PublicationPlan& plan = *prepared.plan();
  const BucketKey piece = wire_records::piece_key(page_digest(3)).value();
  const BucketKey revision = publication::revision_key(plan.revision_digest()).value();
  test::ScriptedBucket bucket(f.bucket);
  bucket.fail_call(test::BucketOperation::Put, 1,
                   TessoraDbRuntimeError(ErrorKind::Unavailable, "piece put refused"), piece);
  // Hold the piece's put until the revision has been stored.
  bucket.before_each([&](const test::BucketCall& call) {
    if (call.operation != test::BucketOperation::Put || call.key != piece) return;
    for (int i = 0; i < 2000 && !f.bucket->exists(revision).value_or(false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto writer = PlatformImmutableBatchWriter::create(8).value();
  {
    publication::PublicationObjectSource source(prepared, f.reader, proof_of("proof"), false);
    auto written = writer.write(bucket, source);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "piece put refused");
    EXPECT_TRUE(f.bucket->exists(revision).value());
    EXPECT_FALSE(f.bucket->exists(piece).value());
  }
  publication::PublicationObjectSource again(prepared, f.reader, proof_of("proof"), false);
  ASSERT_TRUE(writer.write(bucket, again));
  EXPECT_TRUE(f.bucket->exists(piece).value());
}

// A record of a long prefix is checked on a thread of its own while the
// pieces are stored: what is stored is the same whether that thread starts
// or the system refuses it, and no check outlives its source.
TEST(PublicationObjectSource, ALargeRevisionIsCheckedAheadAndStoredAsPlanned) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "thread refused" : "thread started");
    Fixture f;
    for (std::uint8_t seed : {1, 2, 3}) f.pieces->pages[page_digest(seed)] = page(seed);
    const PreparedSync prepared = f.prepared(3000);
    const PublicationPlan& plan = *prepared.plan();
    ASSERT_GE(plan.revision_bytes().size(), std::size_t{256} << 10);
    auto writer = PlatformImmutableBatchWriter::create(4).value();
    if (refused)
      platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
    {
      publication::PublicationObjectSource source(prepared, f.reader, proof_of("proof"), false);
      auto written = writer.write(*f.bucket, source);
      ASSERT_TRUE(written) << written.error().debug_string();
    }
    EXPECT_EQ(f.bucket->get(publication::revision_key(plan.revision_digest()).value()).value(),
              plan.revision_bytes());
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-revision-check"), 0u);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::publication_object_source_test
