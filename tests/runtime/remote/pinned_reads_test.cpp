// Piece reads pinned to one revision: preparation checked before any bucket
// access, single and batched fetches, and an absent piece told apart as
// damage or retired history; copies of a reader on several threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/revision_chain.hpp"
#include "support/scripted_bucket.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::BucketOperation;
using test::RevisionChain;

class PinnedReadsTest : public ::testing::Test {
 protected:
  // Revisions 0, 1 and 2 are published straight into `inner_`, so the publishing does not show in
  // the counts of `bucket_`.
  PinnedReadsTest() { chain_.publish_many(3); }

  // Digests are taken from the pinned revision itself, so the requests always agree with it. Each
  // index must be below the piece count, because the lookup here is unchecked and happens before
  // the reader can refuse it.
  std::vector<PreparedPieceRead> prepare(const PinnedRevisionRead& pinned,
                                         std::vector<std::uint64_t> indexes) {
    std::vector<std::pair<std::uint64_t, Digest>> requests;
    for (auto index : indexes) requests.emplace_back(index, pinned.piece_digests()[index]);
    return reader_.prepare_piece_reads(pinned, requests).value();
  }

  // The expected bytes for the same index list, with repeats and order kept, for comparison with a
  // batch result.
  std::vector<Bytes> pages(std::size_t revision, std::vector<std::uint64_t> indexes) {
    std::vector<Bytes> out;
    for (auto index : indexes) out.push_back(RevisionChain::page(revision, index));
    return out;
  }

  // The key is derived from the piece's digest, not from its revision, so a piece with the same
  // digest in another revision would be gone too. Removing from `inner_` leaves the call counts
  // alone.
  void remove_piece(std::size_t revision, std::size_t index) {
    TDB_ASSERT_OK(
        inner_->remove(wire_records::piece_key(chain_.pieces(revision).at(index)).value()));
  }

  // The order of these members matters: the scripted bucket and the chain are built on `inner_`,
  // and the reader on `bucket_`.
  std::shared_ptr<MemoryBucketStorage> inner_ = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<test::ScriptedBucket> bucket_ = std::make_shared<test::ScriptedBucket>(inner_);
  RevisionChain chain_{inner_};
  RemoteReader reader_ = test::platform_reader(bucket_);
};

TEST_F(PinnedReadsTest, PreparationIsCheckedBeforeAnyBucketAccess) {
  const PinnedRevisionRead pinned = reader_.pin_revision_read(chain_.revision(2)).value();
  EXPECT_EQ(std::vector(pinned.piece_digests().begin(), pinned.piece_digests().end()),
            chain_.pieces(2));
  EXPECT_EQ(std::vector(pinned.hot_pieces().begin(), pinned.hot_pieces().end()),
            std::vector<std::uint64_t>{0});
  const auto snapshot = reader_.resolve_revision(chain_.revision(2)).value();
  // Comparing the addresses shows that the pinned read and the resolved snapshot use one digest
  // array.
  EXPECT_EQ(pinned.piece_digests().data(), snapshot->pieces->data()) << "shared, not copied";

  // Pinning and resolving may read the bucket, so the count starts only here, where nothing but
  // preparation follows.
  bucket_->reset_counts();
  const auto& pieces = chain_.pieces(2);
  // The revision has three pieces, so 3 is the first index outside it.
  TDB_ASSERT_ERROR(reader_.prepare_piece_read(pinned, 3, pieces[2]), ErrorKind::ContractViolation,
                   "piece index is outside the pinned revision");
  // The index is valid, but the digest is that of the same piece in revision 1, which differs in
  // revision 2.
  TDB_ASSERT_ERROR(reader_.prepare_piece_read(pinned, 1, chain_.pieces(1)[1]),
                   ErrorKind::ContractViolation, "piece digest disagrees with the pinned revision");
  // The first request is good and the second is not; one bad index refuses the whole list.
  const std::vector<std::pair<std::uint64_t, Digest>> requests = {{1, pieces[1]}, {7, pieces[1]}};
  TDB_ASSERT_ERROR(reader_.prepare_piece_reads(pinned, requests), ErrorKind::ContractViolation,
                   "piece index is outside the pinned revision");
  const PreparedPieceRead last = reader_.prepare_piece_read(pinned, 2, pieces[2]).value();
  EXPECT_EQ(last.key.text(), "pieces/" + std::string(pieces[2].text()));
  // Neither the refused preparations nor the successful one touched the bucket; the first access
  // comes with the fetch below.
  EXPECT_EQ(bucket_->total_calls(), 0u);
  EXPECT_EQ(reader_.fetch_prepared_piece(last).value(), RevisionChain::page(2, 2));
}

TEST_F(PinnedReadsTest, BatchesOfOneRevision) {
  const PinnedRevisionRead pinned = reader_.pin_revision_read(chain_.revision(1)).value();
  bucket_->reset_counts();
  // An empty batch names no revision at all and is still valid, with no bucket call.
  EXPECT_TRUE(reader_.fetch_prepared_pieces({}).value().empty());
  EXPECT_EQ(bucket_->total_calls(), 0u);

  // Five reads name three distinct pieces, hence the 3 Gets, and the bytes come back in the order
  // asked, repeats included.
  const auto reads = prepare(pinned, {2, 0, 2, 1, 2});
  EXPECT_EQ(reader_.fetch_prepared_pieces(reads).value(), pages(1, {2, 0, 2, 1, 2}));
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 3u);

  auto mixed = reads;
  // The added read is valid for revision 2; only its mixture with reads of revision 1 is refused,
  // and that happens before any Get.
  mixed.push_back(prepare(reader_.pin_revision_read(chain_.revision(2)).value(), {1}).front());
  bucket_->reset_counts();
  TDB_ASSERT_ERROR(reader_.fetch_prepared_pieces(mixed), ErrorKind::ContractViolation,
                   "one immutable batch must use one pinned revision");
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 0u);

  auto runner = PlatformImmutableReadServiceRunner::create(4).value();
  // The bound of 3 is enough for these five reads because it counts distinct keys.
  TDB_ASSERT_OK(runner.run(*bucket_, 3, [&](ImmutableReadService& service) -> Result<void> {
    EXPECT_EQ(reader_.fetch_prepared_pieces_with_service(reads, service).value(),
              pages(1, {2, 0, 2, 1, 2}));
    return {};
  }));
  // This form takes the revision, index and digest directly, without a pinned read made by the
  // caller.
  EXPECT_EQ(reader_.fetch_piece(chain_.revision(1), 1, chain_.pieces(1)[1]).value(),
            RevisionChain::page(1, 1));
}

TEST_F(PinnedReadsTest, AnAbsentPieceIsDamageWhileRetainedAndRetiredAfter) {
  // The reads are prepared while all pieces exist, so the absence is met only at the fetch. Piece
  // 1 stays in place, and piece 2 alone makes the batch fail.
  const PinnedRevisionRead pinned = reader_.pin_revision_read(chain_.revision(0)).value();
  const auto reads = prepare(pinned, {1, 2});
  remove_piece(0, 2);
  const std::string retired =
      "revision is outside retained history: " + std::string(chain_.revision(0).text());
  auto runner = PlatformImmutableReadServiceRunner::create(1).value();
  // Runs the single fetch, the batch, the batch through a service and the explicit classification
  // against the same expected error, so the four paths cannot drift apart.
  const auto every_way = [&](ErrorKind kind, const std::string& message) {
    TDB_ASSERT_ERROR(reader_.fetch_piece(chain_.revision(0), 2, chain_.pieces(0)[2]), kind,
                     message);
    TDB_ASSERT_ERROR(reader_.fetch_prepared_pieces(reads), kind, message);
    TDB_ASSERT_OK(runner.run(*bucket_, 2, [&](ImmutableReadService& service) -> Result<void> {
      const auto fetched = reader_.fetch_prepared_pieces_with_service(reads, service);
      EXPECT_EQ(fetched.error(), TessoraDbRuntimeError(kind, message));
      return {};
    }));
    // The plain fetch of a prepared piece only says that the object is missing.
    // raise_missing_piece takes that error and decides between damage and retired history.
    EXPECT_EQ(reader_.raise_missing_piece(reads.back(),
                                          reader_.fetch_prepared_piece(reads.back()).error()),
              TessoraDbRuntimeError(kind, message));
  };
  {
    SCOPED_TRACE("retained");
    every_way(ErrorKind::Integrity, "retained revision piece is missing");
  }
  // Raising the floor to 1 puts revision 0 outside the retained history. The same prepared reads
  // of the same absent piece now give another error, so the answer follows the floor at the time
  // of the failure, not at the time of pinning.
  chain_.set_floor(1);
  {
    SCOPED_TRACE("retired");
    every_way(ErrorKind::HistoryRetired, retired);
  }
  // An error of any other kind is not reclassified but refused as misuse, so an unrelated failure
  // cannot be turned into a statement about history.
  EXPECT_EQ(reader_.raise_missing_piece(reads.back(),
                                        TessoraDbRuntimeError(ErrorKind::Integrity, "other")),
            TessoraDbRuntimeError(ErrorKind::ContractViolation,
                                  "missing-piece classification requires a Missing error"));
}

TEST_F(PinnedReadsTest, PinningARevisionWithoutItsObjects) {
  // The manifest's key is found by decoding the stored revision, which itself stays in the bucket;
  // only the object it points to is removed.
  const auto manifest = wire_records::manifest_key(
      wire_records::decode_revision(chain_.revision_bytes(0)).value().manifest_digest());
  TDB_ASSERT_OK(inner_->remove(*manifest));
  TDB_ASSERT_ERROR(reader_.pin_revision_read(chain_.revision(0)), ErrorKind::Integrity,
                   "retained revision snapshot metadata is missing");
  // The manifest is still absent, but revision 0 is now below the floor, so the same call reports
  // retired history instead of damage.
  chain_.set_floor(1);
  TDB_ASSERT_ERROR(
      reader_.pin_revision_read(chain_.revision(0)), ErrorKind::HistoryRetired,
      "revision is outside retained history: " + std::string(chain_.revision(0).text()));
}

TEST_F(PinnedReadsTest, SealedPiecesNeedTheKey) {
  const auto key = test::chain_key(3);
  // The same options go to the chain, which seals with the key, and to the reader, which needs it
  // to open the pieces.
  test::ChainOptions options;
  options.key = key;
  auto sealed_bucket = std::make_shared<MemoryBucketStorage>();
  RevisionChain sealed(sealed_bucket, options);
  sealed.publish();
  auto keyed = test::platform_reader(sealed_bucket, options);
  // With the key, the reader returns the plain page, the same bytes an unsealed chain would give.
  EXPECT_EQ(keyed.fetch_piece(sealed.revision(0), 1, sealed.pieces(0)[1]).value(),
            RevisionChain::page(0, 1));
  const PinnedRevisionRead pinned = keyed.pin_revision_read(sealed.revision(0)).value();
  const PreparedPieceRead read = keyed.prepare_piece_read(pinned, 1, sealed.pieces(0)[1]).value();
  // The read was prepared by a reader that has the key, yet fetching it without one fails: a
  // prepared read does not bring the key along.
  TDB_ASSERT_ERROR(fetch_prepared_piece(*sealed_bucket, std::nullopt, read), ErrorKind::KeyRequired,
                   "piece encryption key is required");
}

// Copies of one reader on several threads share the bucket, the batch
// reader and the history cache; fetchers run in parallel on prepared reads.
TEST_F(PinnedReadsTest, CopiesReadInParallel) {
  const PinnedRevisionRead pinned = reader_.pin_revision_read(chain_.revision(2)).value();
  const auto reads = prepare(pinned, {0, 1, 2});
  // One fetcher serves all the threads, whereas each thread gets its own copy of the reader.
  const PreparedPieceFetcher fetcher(bucket_, std::nullopt);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (std::size_t n = 0; n < failures.size(); ++n) {
    // `n` is captured by value because the loop changes it while threads run. The reader is copied
    // here, on the starting thread, and the lambda is mutable so that its copy is not const.
    threads.emplace_back([&, n, copy = reader_]() mutable {
      for (int round = 0; round < 5; ++round) {
        const auto history = copy.resolve_retained_history();
        const auto fetched = copy.fetch_prepared_pieces(reads);
        // Threads spread over the pieces by number: 0, 3 and 6 fetch piece 0, while 1, 4 and 7
        // fetch piece 1.
        const auto single = fetcher.fetch(reads[n % 3]);
        if (!history || !*history || (*history)->revisions().size() != 3) ++failures[n];
        if (!fetched || *fetched != pages(2, {0, 1, 2})) ++failures[n];
        if (!single || *single != RevisionChain::page(2, n % 3)) ++failures[n];
      }
    });
  }
  // All threads must be joined before the counters are read, and before the locals they refer to
  // go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tessoradb::runtime
