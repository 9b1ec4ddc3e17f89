// Rotating: choosing the source revision, the checks on the target, the
// piece copy in batches of 16 (each read while the one before is written),
// the records, and the head swap that commits.
#include "runtime/sync/key_rotation/key_rotator.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <span>
#include <unordered_set>

#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/platform/worker_pool.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

// Copies one source revision into a target bucket under a new key and publishes it there by a
// single head swap. `rotate` drives the run: `choose_source` yields a snapshot,
// `make_rotation_plan` turns it into finished records, and the target's cells then decide between
// verifying what is there and copying. A copy goes through `copy_pieces`, `write_metadata` and the
// swap in that order, so the head never names a revision whose objects are not yet stored. Both
// upload steps fill an `ObjectBatch` that the shared writer drains. A swap lost to another writer
// leads back to the verification used for an already filled target.
constexpr std::size_t kPieceBatch = 16;
constexpr std::uint64_t kDefaultConcurrency = 16;

// The objects of one write, handed out first in, first out.
class ObjectBatch final : public ImmutableObjectSource {
 public:
  // Metadata is pushed already encoded and without `finish`. Pieces pass a `finish` that seals the
  // page, so their queued bytes are still the plain page.
  void push(BucketKey key, Bytes bytes, std::function<Result<Bytes>(Bytes)> finish = {}) {
    objects_.push_back({std::move(key), std::move(bytes), std::move(finish)});
  }

  // An empty optional inside a successful result marks the end of the batch. Objects are moved out
  // as they are handed over, so a batch serves one write and cannot be replayed.
  Result<std::optional<ImmutableObject>> next_object() override {
    if (objects_.empty()) return std::optional<ImmutableObject>();
    ImmutableObject front = std::move(objects_.front());
    objects_.pop_front();
    return std::optional<ImmutableObject>(std::move(front));
  }

 private:
  std::deque<ImmutableObject> objects_;
};

}  // namespace

// The source is held as a reader bound to its old key, while the target is held as a bare bucket
// because it is written as well as read. `verify_existing_target` builds its own reader over it
// from the profile, new key and target reader kept here.
KeyRotator::KeyRotator(RemoteReader source_reader, std::shared_ptr<BucketStorage> target,
                       SqliteEngineProfile engine_profile, wire::EncryptionKey new_key,
                       std::string client_id,
                       std::shared_ptr<const ImmutableBatchReader> target_reader,
                       std::shared_ptr<ImmutableBatchWriter> writer)
    : source_(std::move(source_reader)),
      target_(std::move(target)),
      engine_profile_(engine_profile),
      new_key_(new_key),
      client_id_(std::move(client_id)),
      target_reader_(std::move(target_reader)),
      writer_(std::move(writer)) {}

Result<KeyRotator> KeyRotator::with_platform_transfers(
    std::shared_ptr<BucketStorage> source, std::shared_ptr<BucketStorage> target,
    SqliteEngineProfile engine_profile, std::optional<wire::EncryptionKey> source_key,
    wire::EncryptionKey new_key, std::string client_id, std::uint64_t read_concurrency,
    std::uint64_t write_concurrency) {
  // The copy hands its workers a small batch at a time: they are kept for
  // the rotator's life instead of being started for every batch.
  auto source_reader = PlatformImmutableBatchReader::with_kept_workers(read_concurrency);
  if (!source_reader) return std::unexpected(std::move(source_reader.error()));
  auto writer = PlatformImmutableBatchWriter::with_kept_workers(write_concurrency);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // One reader serves as both source and target reader, so the page copy and a later verification
  // of the target use the same workers.
  auto shared_reader =
      std::make_shared<const PlatformImmutableBatchReader>(std::move(*source_reader));
  return create(std::move(source), std::move(target), engine_profile, std::move(source_key),
                new_key, std::move(client_id), shared_reader, shared_reader,
                std::make_shared<PlatformImmutableBatchWriter>(std::move(*writer)));
}

Result<KeyRotator> KeyRotator::create(std::shared_ptr<BucketStorage> source,
                                      std::shared_ptr<BucketStorage> target,
                                      SqliteEngineProfile engine_profile,
                                      std::optional<wire::EncryptionKey> source_key,
                                      wire::EncryptionKey new_key, std::string client_id,
                                      std::shared_ptr<const ImmutableBatchReader> source_reader,
                                      std::shared_ptr<const ImmutableBatchReader> target_reader,
                                      std::shared_ptr<ImmutableBatchWriter> writer) {
  // A plaintext source has no key and passes this test, so encrypting a plaintext database for the
  // first time is accepted. Only two equal keys are refused.
  if (source_key && *source_key == new_key) {
    return std::unexpected(sync::rotation_to_same_key());
  }
  RemoteReader reader(std::move(source), engine_profile, std::move(source_key),
                      std::move(source_reader));
  return KeyRotator(std::move(reader), std::move(target), engine_profile, new_key,
                    std::move(client_id), std::move(target_reader), std::move(writer));
}

// Without a revision the source head is taken. A named revision is resolved differently depending
// on whether it is the current head or an older one.
Result<SharedRemoteSnapshot> KeyRotator::choose_source(const std::optional<Digest>& revision) {
  if (!revision) {
    auto head = source_.resolve_head();
    if (!head) return std::unexpected(std::move(head.error()));
    // Two levels are tested: the outer result carries a read failure, the inner optional is empty
    // when the source has no head.
    if (!*head) {
      return fail(ErrorKind::ContractViolation, "key rotation requires a published source");
    }
    return std::move((*head)->snapshot);
  }
  auto cells = observe_cells(*source_.bucket());
  if (!cells) return std::unexpected(std::move(cells.error()));
  // A cleaning head defers the rotation even when the requested revision is a different, older
  // one.
  if (cells->head && cells->head->state == HeadState::Cleaning) {
    return fail(ErrorKind::SyncDeferred, "source head is in a cleaning tenure");
  }
  if (cells->head && cells->head->revision == *revision) {
    auto snapshot = source_.resolve_revision(*revision);
    // Only a Missing error earns the second attempt through the retained history. Success and all
    // other errors are returned as they are.
    if (snapshot || snapshot.error().kind() != ErrorKind::Missing) return snapshot;
    return source_.resolve_retained_revision(*revision);
  }
  // An older revision has to be found in the retained history before it is loaded. The value found
  // is dropped and only its error matters here.
  if (auto retained = source_.retained_revision(*revision); !retained) {
    return std::unexpected(std::move(retained.error()));
  }
  return source_.resolve_revision_lazily(*revision);
}

Result<KeyRotationReport> KeyRotator::rotate(const std::optional<Digest>& revision) {
  auto snapshot = choose_source(revision);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The plan comes before the target is read because its revision digest is what tells this
  // rotation's own genesis from a foreign database.
  auto plan = make_rotation_plan(std::move(*snapshot), new_key_, client_id_, engine_profile_);
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto cells = read_target_cells(*target_);
  if (!cells) return std::unexpected(std::move(cells.error()));
  // A target with a head is never written: either it is open on this very genesis and verifies,
  // giving a report with `published` false, or the call fails.
  if (cells->head) {
    if (cells->head->state != HeadState::Open || cells->head->revision != plan->revision_digest) {
      return fail(ErrorKind::ContractViolation,
                  "key-rotation target contains another published database");
    }
    if (auto verified = verify_existing_target(*cells, *plan); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    return plan->report(false).idempotent();
  }
  if (cells->floor) {
    return fail(ErrorKind::ContractViolation, "key-rotation target has a floor without a head");
  }

  // Nothing has been written to the target yet.
  if (auto copied = copy_pieces(*plan); !copied) return std::unexpected(std::move(copied.error()));
  if (auto written = write_metadata(*plan); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The head names both the genesis and its ancestry proof, so both have to be uploaded before
  // this point.
  const Head head{plan->revision_digest, 0, HeadState::Open, plan->proof_digest};
  auto head_bytes = remote_result(wire_records::encode_head(head));
  if (!head_bytes) return std::unexpected(std::move(head_bytes.error()));
  // The expected old value is absent, so the swap succeeds only if no head has appeared since the
  // target was first read.
  auto swapped = target_->head_swap(std::nullopt, *head_bytes);
  if (!swapped) return std::unexpected(std::move(swapped.error()));
  // An error means the swap itself failed, while a false value means it was lost because the cell
  // was no longer absent.
  if (*swapped) return plan->report(true);

  // The winner may be another run of the same rotation, since equal inputs give the same genesis.
  // If two such runs race, one reports `published` true, and the other reads the cells again,
  // verifies the target and reports false.
  auto again = read_target_cells(*target_);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!again->head || again->head->state != HeadState::Open ||
      again->head->revision != plan->revision_digest) {
    return fail(ErrorKind::ContractViolation, "key-rotation target head was claimed concurrently");
  }
  if (auto verified = verify_existing_target(*again, *plan); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return plan->report(false);
}

Result<void> KeyRotator::copy_pieces(const RotationPlan& plan) {
  // Each distinct page once, with the index where it first occurs, in
  // digest order.
  std::map<Digest, std::uint64_t> distinct;
  const std::vector<Digest>& pieces = *plan.source->pieces;
  for (std::uint64_t index = 0; index < pieces.size(); ++index) {
    // `try_emplace` leaves an existing entry alone, which keeps the first index. With digests A <
    // B, the pages [B, A, B] give A at 1 and B at 0, so the order becomes (1, A), (0, B).
    distinct.try_emplace(pieces[index], index);
  }
  std::vector<std::pair<std::uint64_t, Digest>> order;
  order.reserve(distinct.size());
  for (const auto& [digest, index] : distinct) order.emplace_back(index, digest);
  // One pin on the source revision is taken up front and used for the reads of every batch.
  auto pinned = source_.pin_revision_read(plan.source->revision->digest);
  if (!pinned) return std::unexpected(std::move(pinned.error()));

  // Rounds up: 33 distinct pages give (33 + 15) / 16 = 3 batches of 16, 16 and 1, and no pages
  // give 0.
  const std::size_t batches = (order.size() + kPieceBatch - 1) / kPieceBatch;
  const auto batch_of = [&](std::size_t n) {
    // `n` must be below `batches`, otherwise the unsigned subtraction wraps. For 33 pages and n =
    // 2 the length is min(16, 33 - 32) = 1.
    return std::span(order).subspan(n * kPieceBatch,
                                    std::min(kPieceBatch, order.size() - n * kPieceBatch));
  };
  // Runs on the calling thread for the first batch and for the fallback, otherwise on the
  // read-ahead thread. The two never overlap, because each read-ahead is waited for before the
  // loop goes on.
  const auto read_batch = [&](std::size_t n) -> Result<std::vector<Bytes>> {
    auto reads = source_.prepare_piece_reads(*pinned, batch_of(n));
    if (!reads) return std::unexpected(std::move(reads.error()));
    return source_.fetch_prepared_pieces(*reads);
  };
  // Opening each piece checked its page against the digest it is read
  // under, which is the digest it is stored under again: no second hash.
  // Sealing runs on the write workers.
  const wire::EncryptionKey new_key = new_key_;
  // The key is captured by value because copies of this closure travel with the objects into the
  // writer.
  const auto seal = [new_key](Bytes page) -> Result<Bytes> {
    return remote_result(wire::encode_sealed_piece(new_key, page));
  };

  // While one batch is written, the next is read and opened on a thread of
  // the copy's own, so the read and write workers run at once. Failures
  // still come in the order of a copy that reads, then writes, batch after
  // batch: a batch is only written once every batch before it was.
  platform::WorkerPool read_ahead(1, "tessoradb_runtime-rotation-read-", "tdb-rot-read-");
  Result<std::vector<Bytes>> pages = std::vector<Bytes>();
  if (batches > 0) pages = read_batch(0);
  for (std::size_t n = 0; n < batches; ++n) {
    // The result of reading batch `n` is looked at only here, after batch `n - 1` was written,
    // which keeps the failure order described above.
    if (!pages) return std::unexpected(std::move(pages.error()));
    const auto batch = batch_of(n);
    ObjectBatch objects;
    for (std::size_t at = 0; at < batch.size(); ++at) {
      auto key = wire_records::piece_key(batch[at].second);
      if (!key) return std::unexpected(std::move(key.error()));
      // Page `at` is stored under the digest of batch entry `at`, so the fetched pages have to
      // come back in the order of the batch.
      objects.push(std::move(*key), std::move((*pages)[at]), seal);
    }
    const bool last = n + 1 == batches;
    // The read-ahead task fills `next` and `escaped` by reference, so both must outlive it. `next`
    // stays empty if the task never ran or threw.
    std::optional<Result<std::vector<Bytes>>> next;
    std::exception_ptr escaped;
    platform::WorkerPool::Group reading;
    const bool reading_ahead = !last && read_ahead
                                            .run(reading,
                                                 [&, n] {
                                                   try {
                                                     next = read_batch(n + 1);
                                                   } catch (...) {
                                                     // An exception is carried back to the calling thread
                                                     // instead of leaving the worker's task.
                                                     escaped = std::current_exception();
                                                   }
                                                 })
                                            .has_value();
    auto written = writer_->write(*target_, objects);
    // The wait comes before any return or use of `next`, since the task still refers to locals of
    // this iteration.
    reading.wait();
    if (escaped) std::rethrow_exception(escaped);
    if (!written) return std::unexpected(std::move(written.error()));
    // The last batch started no read-ahead, so there is nothing to take over.
    if (last) break;
    // A read-ahead thread the system refused: read after writing instead.
    pages = reading_ahead ? std::move(*next) : read_batch(n + 1);
  }
  return {};
}

// Everything is queued first and written by one call at the end, so a digest mismatch or a bad key
// returns before anything is uploaded.
Result<void> KeyRotator::write_metadata(const RotationPlan& plan) {
  ObjectBatch objects;
  const auto push = [&](Result<BucketKey> key, Bytes bytes) -> Result<void> {
    if (!key) return std::unexpected(std::move(key.error()));
    objects.push(std::move(*key), std::move(bytes));
    return {};
  };
  std::unordered_set<Digest> pushed;
  for (std::size_t at = 0; at < plan.chunks.size(); ++at) {
    const Digest& digest = plan.chunk_digests[at];
    // A manifest may list the same chunk several times. Repeats are skipped before encoding, so
    // the chunk digests [X, Y, X] queue two objects.
    if (!pushed.insert(digest).second) continue;
    Bytes bytes = wire_records::encode_chunk(plan.chunks[at]);
    // The digest is taken again from the encoded bytes because it becomes the object's key. A
    // mismatch would store a chunk under a name its content does not match.
    if (Digest::of(bytes) != digest) {
      return fail(ErrorKind::Integrity, "rotation chunk digest is inconsistent");
    }
    if (auto pushed_chunk = push(wire_records::chunk_key(digest), std::move(bytes));
        !pushed_chunk) {
      return pushed_chunk;
    }
  }
  // The manifest is checked against the digest inside the genesis, since that is how the revision
  // refers to it.
  if (Digest::of(plan.manifest_bytes) != plan.genesis.manifest_digest()) {
    return fail(ErrorKind::Integrity, "rotation manifest digest is inconsistent");
  }
  if (auto pushed_manifest =
          push(wire_records::manifest_key(plan.genesis.manifest_digest()), plan.manifest_bytes);
      !pushed_manifest) {
    return pushed_manifest;
  }
  if (Digest::of(plan.revision_bytes) != plan.revision_digest) {
    return fail(ErrorKind::Integrity, "rotation revision digest is inconsistent");
  }
  if (auto pushed_revision =
          push(wire_records::revision_key(plan.revision_digest), plan.revision_bytes);
      !pushed_revision) {
    return pushed_revision;
  }
  if (Digest::of(plan.proof_bytes) != plan.proof_digest) {
    return fail(ErrorKind::Integrity, "rotation ancestry proof digest is inconsistent");
  }
  if (auto pushed_proof = push(wire_records::proof_key(plan.proof_digest), plan.proof_bytes);
      !pushed_proof) {
    return pushed_proof;
  }
  return writer_->write(*target_, objects);
}

Result<void> KeyRotator::verify_existing_target(const TargetCells& cells,
                                                const RotationPlan& plan) {
  // An absent floor is accepted. A present one has to name the genesis, the only revision this
  // history can have.
  if (cells.floor && *cells.floor != plan.revision_digest) {
    return fail(ErrorKind::Integrity, "key-rotation target floor disagrees with its genesis");
  }
  if (!cells.head) return fail(ErrorKind::Integrity, "key-rotation target lost its head");
  // Only the proof digest is compared here. That the head is open on the plan's revision was
  // established by `rotate` before both of its calls.
  if (cells.head->ancestry_proof != plan.proof_digest) {
    return fail(ErrorKind::Integrity,
                "key-rotation target ancestry proof disagrees with its genesis");
  }
  // This reader uses the new key, so a target that cannot be read under it fails the verification.
  RemoteReader target(target_, engine_profile_, new_key_, target_reader_);
  auto stable = target.stabilize_retained_history(std::nullopt);
  if (!stable) return std::unexpected(std::move(stable.error()));
  const CellObservation& observed = stable->observation;
  // The cells passed in were read earlier and may have changed, so the same conditions are tested
  // again on the cells observed together with the history.
  if (!observed.head || observed.head->state != HeadState::Open ||
      observed.head->revision != plan.revision_digest ||
      observed.head->ancestry_proof != plan.proof_digest ||
      (observed.floor && *observed.floor != plan.revision_digest)) {
    return fail(ErrorKind::Integrity, "key-rotation target head could not be verified");
  }
  if (!stable->history) {
    return fail(ErrorKind::Integrity, "key-rotation target retained history could not be verified");
  }
  const auto& retained = stable->history->revisions();
  // Exactly one retained revision is allowed. A target that has since been synced further is not
  // accepted as this rotation's result.
  if (retained.size() != 1 || retained.front()->digest != plan.revision_digest) {
    return fail(ErrorKind::Integrity, "key-rotation target retained history is not a genesis");
  }
  auto snapshot = target.resolve_revision(plan.revision_digest);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The page lists are compared as digests, in order and with repeats, so a page moved to another
  // position counts as a disagreement.
  if ((*snapshot)->revision->revision.parent() || *(*snapshot)->pieces != *plan.source->pieces) {
    return fail(ErrorKind::Integrity, "key-rotation target snapshot disagrees with its source");
  }
  return {};
}

Result<KeyRotationReport> rotate_encryption_key(std::shared_ptr<BucketStorage> source,
                                                std::shared_ptr<BucketStorage> target,
                                                SqliteEngineProfile engine_profile,
                                                std::optional<wire::EncryptionKey> source_key,
                                                wire::EncryptionKey new_key, std::string client_id,
                                                const std::optional<Digest>& revision) {
  // The rotator and its workers serve this one call. A caller with several rotations between the
  // same buckets can keep a `KeyRotator` instead.
  auto rotator = KeyRotator::with_platform_transfers(
      std::move(source), std::move(target), engine_profile, std::move(source_key), new_key,
      std::move(client_id), kDefaultConcurrency, kDefaultConcurrency);
  if (!rotator) return std::unexpected(std::move(rotator.error()));
  return rotator->rotate(revision);
}

}  // namespace tessoradb::runtime
