// Key rotation from a source bucket into an empty directory bucket: the
// genesis under the new key, the rerun that writes nothing, and the checks
// that refuse before the target is written.
#include "runtime/sync/key_rotation/key_rotator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/domain_values.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::key_rotator_test {
namespace {

using test::BucketOperation;
using test::ChainOptions;
using test::RevisionChain;

// The two must differ: the rotator refuses a new key equal to the source key.
const wire::EncryptionKey kOldKey = test::chain_key(7);
const wire::EncryptionKey kNewKey = test::chain_key(40);
constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;

std::shared_ptr<FilesystemBucketStorage> open_store(const std::filesystem::path& root) {
  return std::shared_ptr<FilesystemBucketStorage>(FilesystemBucketStorage::open(root).value());
}

// Sums the four operations that change a bucket. Reads are left out, so a rotation that verifies a
// target may still count as having written nothing.
std::uint64_t writes(const test::ScriptedBucket& bucket) {
  return bucket.calls(BucketOperation::Put) + bucket.calls(BucketOperation::HeadSwap) +
         bucket.calls(BucketOperation::FloorSwap) + bucket.calls(BucketOperation::Remove);
}

// A source directory bucket with an encrypted chain, and an empty target.
struct RotationSetup {
  // Members are built in the order they are declared, not in the order of this list. The chain
  // writes into source_inner_, so it has to stay declared after it, and the stores after the
  // scratch directory that holds them.
  explicit RotationSetup(ChainOptions options = encrypted())
      : options_(options), chain_(source_inner_, options) {}

  static ChainOptions encrypted() {
    ChainOptions options;
    options.key = kOldKey;
    return options;
  }

  // Builds a new rotator on each call, so a rerun in these tests knows the earlier rotation from
  // the buckets alone and not from memory.
  KeyRotator rotator(std::optional<wire::EncryptionKey> source_key = kOldKey) {
    return KeyRotator::with_platform_transfers(source_, target_, kProfile, source_key, kNewKey,
                                               "rotator", 4, 4)
        .value();
  }

  test::ScratchDirectory scratch_;
  ChainOptions options_;
  std::shared_ptr<FilesystemBucketStorage> source_inner_ = open_store(scratch_ / "source");
  // The rotator works through the scripted wrappers, which count calls and can inject failures.
  // The chain and the readers use the inner stores, so setting up and checking leave the counts
  // alone.
  std::shared_ptr<test::ScriptedBucket> source_ =
      std::make_shared<test::ScriptedBucket>(source_inner_);
  std::shared_ptr<FilesystemBucketStorage> target_inner_ = open_store(scratch_ / "target");
  std::shared_ptr<test::ScriptedBucket> target_ =
      std::make_shared<test::ScriptedBucket>(target_inner_);
  RevisionChain chain_;
};

// Inheriting the setup gives a test one ready pair of buckets. Tests that loop over cases make
// their own RotationSetup for each round instead.
class KeyRotation : public ::testing::Test, public RotationSetup {};

TEST_F(KeyRotation, TheTargetHoldsTheSamePagesUnderTheNewKeyAndARerunWritesNothing) {
  chain_.publish_many(3);
  // No revision is named, so the head is rotated: of the revisions 0, 1 and 2 that is number 2.
  const KeyRotationReport report = rotator().rotate(std::nullopt).value();
  const Revision source_revision = wire_records::decode_revision(chain_.revision_bytes(2)).value();
  EXPECT_EQ(report.source_revision, chain_.revision(2));
  EXPECT_EQ(report.source_encryption_key_id, source_revision.encryption_key_id());
  EXPECT_EQ(report.encryption_key_id.text(), wire::encryption_key_id(kNewKey));
  EXPECT_EQ(report.piece_count, 3u);
  EXPECT_TRUE(report.published);
  EXPECT_EQ(writes(*source_), 0u) << "the source is only read";

  ChainOptions target_options;
  target_options.key = kNewKey;
  RemoteReader reader = test::platform_reader(target_inner_, target_options);
  const auto head = reader.resolve_head().value();
  // The expected head borrows the ancestry proof from the actual one, so that field is not checked
  // here; the revision, epoch 0 and the open state are.
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->head,
            (Head{report.target_revision, 0, HeadState::Open, head->head.ancestry_proof}));
  const Revision& genesis = head->snapshot->revision->revision;
  // The target starts a history of its own: no parent and sequence 0, although the source revision
  // was the third. Earlier revisions, transaction ids and recipes are not carried over, while the
  // hot pieces are.
  EXPECT_FALSE(genesis.parent().has_value());
  EXPECT_EQ(genesis.seq(), 0u);
  EXPECT_TRUE(genesis.transaction_ids().empty());
  EXPECT_EQ(genesis.format(), Revision::kLegacyFormat);
  EXPECT_EQ(genesis.client_id(), "rotator");
  EXPECT_EQ(genesis.hot_pieces(), source_revision.hot_pieces());
  EXPECT_TRUE(reader.revision_recipes(*head->snapshot->revision).value()->empty());
  // The digests match although the keys differ, so a piece digest does not depend on the key that
  // seals the piece.
  EXPECT_EQ(*head->snapshot->pieces, chain_.pieces(2)) << "the same page digests";
  for (std::uint64_t index = 0; index < 3; ++index) {
    EXPECT_EQ(reader.fetch_piece(report.target_revision, index, chain_.pieces(2)[index]).value(),
              RevisionChain::page(2, index));
  }
  EXPECT_EQ(reader.resolve_retained_history().value()->revisions().size(), 1u);

  ChainOptions old_options;
  old_options.key = kOldKey;
  // The old key is turned away at the head, by comparing key identities, before a page is asked
  // for.
  TDB_ASSERT_ERROR(test::platform_reader(target_inner_, old_options).resolve_head(),
                   ErrorKind::WrongKeyOrCorrupt, "revision encryption key identity disagrees");

  target_->reset_counts();
  // Naming revision 2 gives the same rotation as naming none, since it is the head. The result
  // already in the target is recognised, and the report comes back in its idempotent form.
  const KeyRotationReport again = rotator().rotate(chain_.revision(2)).value();
  EXPECT_EQ(again, report.idempotent());
  EXPECT_EQ(writes(*target_), 0u) << "a rerun verifies and writes nothing";
}

TEST_F(KeyRotation, AnOlderRetainedRevisionRotatesAndARetiredOneIsRefused) {
  chain_.publish_many(3);
  // The floor is inclusive: with the floor at 1, revisions 1 and 2 are retained, 1 can still be
  // rotated, and 0 is retired.
  chain_.set_floor(1);
  const KeyRotationReport report = rotator().rotate(chain_.revision(1)).value();
  EXPECT_EQ(report.source_revision, chain_.revision(1));
  // The target already holds the genesis made from revision 1, yet the error is about the source,
  // so the retired revision is reported ahead of any conflict in the target.
  TDB_ASSERT_ERROR(
      rotator().rotate(chain_.revision(0)), ErrorKind::HistoryRetired,
      "revision is outside retained history: " + std::string(chain_.revision(0).text()));
}

// What refuses a rotation before anything reaches the target.
TEST_F(KeyRotation, RefusalsComeBeforeAnyTargetWrite) {
  // prepare spoils one side of a fresh setup. revision is an index into the chain, and empty means
  // the head.
  struct Case {
    const char* name;
    std::function<void(RotationSetup&)> prepare;
    std::optional<std::size_t> revision;
    ErrorKind kind;
    std::string message;
  };
  // Used by two rows, because the message depends on the request: the same cleaning head is
  // reported as the remote head when no revision is named, and as the source head when one is.
  const auto cleaning_source = [](RotationSetup& test) {
    Head head = test.chain_.head();
    head.state = HeadState::Cleaning;
    test.chain_.set_head(head);
  };
  const std::vector<Case> cases = {
      {"another database in the target",
       [](RotationSetup& test) { RevisionChain(test.target_inner_).publish(); }, std::nullopt,
       ErrorKind::ContractViolation, "key-rotation target contains another published database"},
      {"a floor without a head in the target",
       [](RotationSetup& test) {
         // The swap expects no floor and plants one while the head stays absent, a state the
         // rotator refuses to build on.
         ASSERT_TRUE(
             test.target_inner_
                 ->floor_swap(std::nullopt, wire_records::encode_floor(test::digest_of_char('a')))
                 .value());
       },
       std::nullopt, ErrorKind::ContractViolation,
       "key-rotation target has a floor without a head"},
      {"a cleaning source head", cleaning_source, std::nullopt, ErrorKind::SyncDeferred,
       "remote head is in a cleaning tenure"},
      {"a cleaning source head, revision named", cleaning_source, 1, ErrorKind::SyncDeferred,
       "source head is in a cleaning tenure"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new pair of buckets for each row keeps one row's damage out of the next.
    RotationSetup test;
    test.chain_.publish_many(2);
    row.prepare(test);
    test.target_->reset_counts();
    std::optional<Digest> revision;
    // Looked up after publishing, because the digest does not exist before. Row value 1 means the
    // second of the two revisions.
    if (row.revision) revision = test.chain_.revision(*row.revision);
    TDB_ASSERT_ERROR(test.rotator().rotate(revision), row.kind, row.message);
    EXPECT_EQ(writes(*test.target_), 0u);
  }

  // Nothing is published in this source, so there is no head to rotate.
  RotationSetup empty;
  TDB_ASSERT_ERROR(empty.rotator().rotate(std::nullopt), ErrorKind::ContractViolation,
                   "key rotation requires a published source");
  TDB_ASSERT_ERROR(KeyRotator::with_platform_transfers(empty.source_, empty.target_, kProfile,
                                                       kNewKey, kNewKey, "rotator", 4, 4),
                   ErrorKind::ContractViolation,
                   "new encryption key must differ from the source key");
  TDB_ASSERT_ERROR(KeyRotator::with_platform_transfers(empty.source_, empty.target_, kProfile,
                                                       kOldKey, kNewKey, "rotator", 0, 4),
                   ErrorKind::ContractViolation,
                   "immutable read concurrency must be between 1 and 256");
  TDB_ASSERT_ERROR(KeyRotator::with_platform_transfers(empty.source_, empty.target_, kProfile,
                                                       kOldKey, kNewKey, "rotator", 4, 129),
                   ErrorKind::ContractViolation,
                   "immutable write concurrency must be between 1 and 128");
  // The three refused constructions compare keys and limits without reading a bucket, and the
  // rotation learns from a single call that the source has no head.
  EXPECT_EQ(empty.source_->total_calls(), 1u) << "only the one rotation read the source";
}

TEST_F(KeyRotation, ARaceForTheTargetHeadIsSettledByWhatWon) {
  for (const bool same_genesis : {true, false}) {
    SCOPED_TRACE(same_genesis ? "the same genesis won" : "another database won");
    RotationSetup test;
    test.chain_.publish_many(2);
    std::optional<KeyRotationReport> first;
    // The genesis depends on the source, the new key and the client name, not on the target. A
    // rotation into another directory therefore yields the very report that the loser of the race
    // must return in idempotent form.
    if (same_genesis) {
      // A twin rotation into a second target shows the bytes that will win.
      test::ScratchDirectory twin;
      auto twin_report =
          KeyRotator::with_platform_transfers(test.source_, open_store(twin / "t"), kProfile,
                                              kOldKey, kNewKey, "rotator", 4, 4)
              .value()
              .rotate(std::nullopt);
      ASSERT_TRUE(twin_report.has_value()) << twin_report.error().debug_string();
      first = *twin_report;
    }
    test.target_->before_each([&](const test::BucketCall& call) {
      // The head swap is the moment to step in: the rotator has already found the target empty and
      // copied its objects, and the head is about to be committed. A rival that wins here makes
      // the swap fail.
      if (call.operation != BucketOperation::HeadSwap) return;
      // The hook is meant for one swap, so it is removed before the rival runs.
      test.target_->before_each(nullptr);
      if (same_genesis) {
        // Another rotator finishes first: the objects are identical.
        ASSERT_TRUE(KeyRotator::with_platform_transfers(test.source_, test.target_inner_, kProfile,
                                                        kOldKey, kNewKey, "rotator", 4, 4)
                        .value()
                        .rotate(std::nullopt)
                        .value()
                        .published);
      } else {
        // Its pages are those already copied, sealed identically.
        ChainOptions other;
        // The same key but another database, so its genesis differs from the one the rotator wants
        // to publish.
        other.key = kNewKey;
        RevisionChain(test.target_inner_, other).publish("another-database");
      }
    });
    // Losing the swap is not an error in itself. The rotator looks at what won: its own genesis
    // counts as done, and a different one is refused rather than overwritten.
    auto report = test.rotator().rotate(std::nullopt);
    if (same_genesis) {
      ASSERT_TRUE(report.has_value()) << report.error().debug_string();
      EXPECT_EQ(*report, first->idempotent());
    } else {
      TDB_ASSERT_ERROR(report, ErrorKind::ContractViolation,
                       "key-rotation target head was claimed concurrently");
    }
  }
}

TEST_F(KeyRotation, ADamagedTargetGenesisIsReported) {
  chain_.publish_many(1);
  const KeyRotationReport report = rotator().rotate(std::nullopt).value();
  // A rotation leaves no floor behind, so the swap expects none. The digest planted here is not
  // the genesis, and a history of one revision can have no other floor.
  ASSERT_TRUE(
      target_inner_->floor_swap(std::nullopt, wire_records::encode_floor(test::digest_of_char('b')))
          .value());
  TDB_ASSERT_ERROR(rotator().rotate(std::nullopt), ErrorKind::Integrity,
                   "key-rotation target floor disagrees with its genesis");
  // The swap needs the current floor bytes as its expected value, since a floor is now present.
  ASSERT_TRUE(target_inner_
                  ->floor_swap(target_inner_->floor_get().value(),
                               wire_records::encode_floor(report.target_revision))
                  .value());
  EXPECT_EQ(rotator().rotate(std::nullopt).value(), report.idempotent())
      << "a floor on the genesis itself is fine";
}

// The copy reads each batch while the one before is written; a failure must
// still be the one a batch-by-batch copy meets first, and leave no head.
TEST(KeyRotationCopy, FailuresComeInBatchOrderAndARerunFinishes) {
  // Batch numbers count from 0, so 6 is the last of the seven. In the first row the read of batch
  // 3 may fail while batch 2 is still being written, and the put must win because its batch comes
  // first.
  struct Case {
    const char* name;
    std::optional<std::size_t> failed_put_batch;
    std::optional<std::size_t> failed_get_batch;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a put, with a read of the next batch failing too", 2, 3, "put broke"},
      {"a read of a later batch", std::nullopt, 3, "get broke"},
      {"a put of the last batch", 6, std::nullopt, "put broke"},
      {"a read of the first batch", std::nullopt, 0, "get broke"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ChainOptions options;
    options.pages = 100;  // seven batches, the last one of four pieces
    options.key = kOldKey;
    auto source_inner = std::make_shared<MemoryBucketStorage>();
    RevisionChain chain(source_inner, options);
    chain.publish();
    auto source = std::make_shared<test::ScriptedBucket>(source_inner);
    auto target_inner = std::make_shared<MemoryBucketStorage>();
    auto target = std::make_shared<test::ScriptedBucket>(target_inner);
    // The copy goes through the distinct pieces in digest order.
    std::vector<Digest> order = chain.pieces(0);
    std::sort(order.begin(), order.end());
    const auto piece = [&](std::size_t batch) {
      // Picks the second piece of a batch of 16, so the failure falls inside the batch. For batch
      // 6 that is index 97, which exists because the last batch covers 96 to 99.
      return wire_records::piece_key(order.at(batch * 16 + 1)).value();
    };
    if (row.failed_put_batch) {
      // Tied to one piece key, so the failure does not depend on how the concurrent puts
      // interleave. It is spent in the first rotation, which lets the rerun through the same
      // buckets succeed.
      target->fail_call(BucketOperation::Put, 1,
                        TessoraDbRuntimeError(ErrorKind::StorageUnavailable, "put broke"),
                        piece(*row.failed_put_batch));
    }
    if (row.failed_get_batch) {
      source->fail_call(BucketOperation::Get, 1,
                        TessoraDbRuntimeError(ErrorKind::StorageUnavailable, "get broke"),
                        piece(*row.failed_get_batch));
    }
    auto rotator = KeyRotator::with_platform_transfers(source, target, kProfile, kOldKey, kNewKey,
                                                       "rotator", 4, 4)
                       .value();
    TDB_ASSERT_ERROR(rotator.rotate(std::nullopt), ErrorKind::StorageUnavailable, row.message);
    // The head is written last, so the pieces already copied belong to no published database and a
    // rerun can start over them.
    EXPECT_FALSE(read_target_cells(*target_inner).value().head) << "nothing committed";
    // The batches before the failing one are written; none after it (the
    // failing batch's own puts stop at its failure).
    const std::size_t failing =
        std::min(row.failed_put_batch.value_or(7), row.failed_get_batch.value_or(7));
    for (std::size_t at = 0; at < order.size(); ++at) {
      // Puts of one batch run side by side, so which of its pieces arrived before the failure is
      // not fixed, and the batch is skipped. In the first row pieces 0 to 31 must exist, 32 to 47
      // are skipped, and 48 to 99 must be absent. A failed read needs no skip, because nothing of
      // its batch is written: in the second row 0 to 47 exist and the rest do not.
      if (at / 16 == failing && row.failed_put_batch == failing) continue;
      EXPECT_EQ(target_inner->exists(wire_records::piece_key(order[at]).value()).value(),
                at / 16 < failing)
          << at;
    }

    // The same rotator is used again, so a failed run must leave no state in it that spoils the
    // next. The report says published because the first run committed no head.
    const KeyRotationReport report = rotator.rotate(std::nullopt).value();
    EXPECT_TRUE(report.published);
    ChainOptions target_options;
    target_options.key = kNewKey;
    RemoteReader reader = test::platform_reader(target_inner, target_options);
    EXPECT_EQ(*reader.resolve_head().value()->snapshot->pieces, chain.pieces(0));
    // The first page, one from the middle and the last.
    for (std::uint64_t index : {0u, 57u, 99u}) {
      EXPECT_EQ(reader.fetch_piece(report.target_revision, index, chain.pieces(0)[index]).value(),
                RevisionChain::page(0, index));
    }
  }
}

// Pages that repeat and the chunk boundary, over memory buckets.
TEST(KeyRotationShapes, RepeatedPagesAreCopiedOnceAndChunksHold256) {
  // A chunk holds 256 entries, so 256 pages fill one and 257 need a second. With repeat_after 10
  // the 300 pages have 10 distinct contents but still need two chunks, since a chunk lists
  // positions, repeats included. A repeat_after of 0 means no repeats.
  struct Case {
    std::size_t pages;
    std::size_t repeat_after;
    std::size_t chunks;
    std::size_t distinct;
  };
  for (const Case row : {Case{256, 0, 1, 256}, Case{257, 0, 2, 257}, Case{300, 10, 2, 10}}) {
    SCOPED_TRACE(row.pages);
    ChainOptions options;  // a plaintext source
    options.pages = row.pages;
    options.repeat_after = row.repeat_after;
    auto source = std::make_shared<MemoryBucketStorage>();
    auto target = std::make_shared<MemoryBucketStorage>();
    RevisionChain chain(source, options);
    chain.publish();
    const KeyRotationReport report =
        KeyRotator::with_platform_transfers(source, target, kProfile, std::nullopt, kNewKey,
                                            "rotator", 4, 4)
            .value()
            .rotate(std::nullopt)
            .value();
    // Counts page positions, not stored objects: 300 in the last row, where the listing of pieces
    // below finds 10.
    EXPECT_EQ(report.piece_count, row.pages);
    // A plaintext source has no key identity to report.
    EXPECT_EQ(report.source_encryption_key_id, std::nullopt);
    EXPECT_EQ(target->list(test::bucket_prefix("pieces/")).value().size(), row.distinct);
    EXPECT_EQ(target->list(test::bucket_prefix("chunks/")).value().size(), row.chunks);
    ChainOptions target_options;
    target_options.key = kNewKey;
    RemoteReader reader = test::platform_reader(target, target_options);
    // The full list is compared in order, so repeated pages must come back at each of their
    // positions although they were copied once.
    EXPECT_EQ(*reader.resolve_head().value()->snapshot->pieces, chain.pieces(0));
  }
}

}  // namespace
}  // namespace tessoradb::runtime::key_rotator_test
