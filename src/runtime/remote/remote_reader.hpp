// `RemoteReader`: the read side of one bucket. It reads the head and floor
// cells, resolves a revision into a verified snapshot (revision record,
// manifest, chunks, the piece digests of the whole database), verifies the
// retained history between floor and head, and serves piece reads pinned to
// one revision. It never writes to the bucket.
//
// Trust: every immutable object is checked against its content-addressed
// name before it is decoded (a piece by the digest of its plaintext page),
// and every revision accepted carries the reader's engine profile and fits
// its encryption key. Codec failures keep their own text, with the kind of
// `remote_wire`; bucket errors pass through unchanged unless a step
// classifies them (a missing object inside the retained history is
// integrity_error, outside it history_retired, never kind missing).
//
// Threads: a reader is used by one thread at a time (it keeps a snapshot
// cache of two). Work on several threads uses copies: a copy shares the
// bucket, the batch reader and the retained-history cache (which has its
// own lock) and starts with a copy of the snapshot cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/pinned_revision_read.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/remote/cell_observation.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/immutable_read_service.hpp"
#include "runtime/remote/prepared_piece_read.hpp"
#include "runtime/remote/retained_history_cache.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// A revision resolved with its whole page list; immutable and shared.
struct RemoteSnapshot {
  SharedRemoteRevision revision;
  // Entry i names piece i of the database.
  std::shared_ptr<const std::vector<Digest>> pieces;
};
using SharedRemoteSnapshot = std::shared_ptr<const RemoteSnapshot>;

struct RemoteHeadSnapshot {
  // The head cell exactly as read.
  Bytes head_bytes;
  Head head;
  SharedRemoteSnapshot snapshot;
};

// A history verified for cells that did not change while it was computed.
struct StabilizedHistory {
  CellObservation observation;
  // None when the bucket has no head.
  SharedRemoteHistory history;
};

class RemoteReader {
 public:
  // A reader with a new retained-history cache of its own.
  RemoteReader(std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
               std::optional<wire::EncryptionKey> encryption_key,
               std::shared_ptr<const ImmutableBatchReader> batch_reader);
  // A reader sharing `cache`, which must belong to the same bucket instance,
  // profile and key: else contract_violation.
  static Result<RemoteReader> with_retained_history_cache(
      std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
      std::optional<wire::EncryptionKey> encryption_key,
      std::shared_ptr<const ImmutableBatchReader> batch_reader,
      std::shared_ptr<RetainedHistoryCache> cache);
  // A reader whose batches run on up to `concurrency` worker threads
  // (`remote::read_concurrency_out_of_range` outside 1..256).
  static Result<RemoteReader> with_platform_reader(
      std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
      std::optional<wire::EncryptionKey> encryption_key, std::uint64_t concurrency);

  RemoteReader(const RemoteReader&) = default;
  RemoteReader& operator=(const RemoteReader&) = default;
  RemoteReader(RemoteReader&&) noexcept = default;
  RemoteReader& operator=(RemoteReader&&) noexcept = default;
  ~RemoteReader() = default;

  const std::shared_ptr<BucketStorage>& bucket() const noexcept { return bucket_; }
  SqliteEngineProfile engine_profile() const noexcept { return engine_profile_; }
  const std::optional<wire::EncryptionKey>& encryption_key() const noexcept {
    return encryption_key_;
  }
  const std::shared_ptr<RetainedHistoryCache>& history_cache() const noexcept {
    return history_cache_;
  }

  // --- Revisions

  // The head's verified snapshot; none without a head.
  // `remote::head_cleaning` during a cleaning tenure. When the head names
  // objects that are absent: integrity_error if the head is unchanged,
  // sync_deferred if it moved meanwhile (the snapshot may be read again).
  Result<std::optional<RemoteHeadSnapshot>> resolve_head();
  // The revision with its manifest, chunks (one batch, each distinct chunk
  // once) and page list. Bucket errors unchanged (missing for an absent
  // object); integrity and wire failures of the objects. Served from, and
  // kept in, the snapshot cache of the last two revisions; a failure leaves
  // the cache as it was.
  Result<SharedRemoteSnapshot> resolve_revision(const Digest& digest);
  // The revision record alone: from the retained-history cache when it holds
  // it, or from the few revisions it saw read lately, else read and checked
  // (and kept with those few, shared by every copy of the reader).
  Result<SharedRemoteRevision> resolve_revision_header(const Digest& digest);
  // Checks one revision object: its name, the decoding of everything but
  // its recipes (kept unread in the object's bytes, checked when opened:
  // `revision_recipes`), its engine profile against the reader's
  // (contract_violation), and its encryption identity against the reader's
  // key.
  Result<SharedRemoteRevision> decode_revision_header(const Digest& digest, Bytes bytes) const;
  Result<SharedRemoteRevision> decode_revision_header(const Digest& digest,
                                                      std::span<const std::uint8_t> bytes) const {
    return decode_revision_header(digest, Bytes(bytes.begin(), bytes.end()));
  }
  // The snapshot cache's revisions, least recently used first.
  std::vector<Digest> cached_revisions() const;
  void clear_snapshot_cache() noexcept { snapshots_.clear(); }

  // The revision's recipes, opened once per remote identity; a revision
  // kept without them has its stored object read again (missing: integrity
  // while retained, else history_retired).
  Result<SharedRecipes> revision_recipes(const RemoteRevision& revision);
  Result<std::uint64_t> recipe_materializations();

  // --- Retained history

  // The history for one consistent reading of the cells (`known`, or a
  // fresh one): from the cache when it holds these cells, else verified
  // against the head's ancestry proof or by walking parent links, and
  // accepted (and cached) only when a re-observation finds the cells
  // unchanged. At most four attempts: then sync_deferred when a
  // verification failed on changed cells, else unavailable. Integrity
  // failures that persist on unchanged cells are returned (a missing
  // revision object as integrity_error); other bucket errors
  // at once. A failure leaves the cache unchanged.
  Result<StabilizedHistory> stabilize_retained_history(std::optional<CellObservation> known);
  Result<SharedRemoteHistory> resolve_retained_history();
  // The revision if the retained history holds it, else history_retired
  // naming the revision.
  Result<SharedRemoteRevision> retained_revision(const Digest& digest);
  // `resolve_revision`, with an absent object classified: integrity_error
  // for a retained revision, else `retained_revision`'s error.
  Result<SharedRemoteSnapshot> resolve_revision_lazily(const Digest& digest);
  // `retained_revision` first, then `resolve_revision_lazily`.
  Result<SharedRemoteSnapshot> resolve_retained_revision(const Digest& digest);
  Result<std::set<std::string>> retained_transaction_ids();
  // The history's `path`; history_retired for a bucket without head.
  Result<std::vector<SharedRemoteRevision>> resolve_path(const std::optional<Digest>& base,
                                                         const Digest& target);
  // The two halves of a publication's cache update around its head swap.
  Result<std::optional<PreparedHistoryPromotion>> prepare_publication_cache(
      const CellObservation& observed, const CellObservation& next, const Digest& digest,
      Revision revision);
  // The same for a revision already shared (a publication plan's).
  Result<std::optional<PreparedHistoryPromotion>> prepare_publication_cache(
      const CellObservation& observed, const CellObservation& next, SharedRemoteRevision revision);
  Result<void> record_publication(std::optional<PreparedHistoryPromotion> prepared);

  // --- Pinned piece reads

  // The revision's page list, pinned. A revision whose objects are absent:
  // integrity_error while retained, else history_retired.
  Result<PinnedRevisionRead> pin_revision_read(const Digest& revision);
  Result<PreparedPieceRead> prepare_piece_read(const PinnedRevisionRead& pinned,
                                               std::uint64_t index, const Digest& digest) const {
    return runtime::prepare_piece_read(pinned, index, digest);
  }
  Result<std::vector<PreparedPieceRead>> prepare_piece_reads(
      const PinnedRevisionRead& pinned,
      std::span<const std::pair<std::uint64_t, Digest>> requests) const {
    return runtime::prepare_piece_reads(pinned, requests);
  }
  // The page; an absent piece is kind missing (see `raise_missing_piece`).
  Result<Bytes> fetch_prepared_piece(const PreparedPieceRead& read) const {
    return runtime::fetch_prepared_piece(*bucket_, encryption_key_, read);
  }
  // Pin, prepare and fetch one page, an absent piece classified.
  Result<Bytes> fetch_piece(const Digest& revision, std::uint64_t index, const Digest& digest);
  // The pages of reads of one pinned revision (else contract_violation,
  // before any read), in order, read in one batch; an absent piece classified. An empty list
  // reads nothing.
  Result<std::vector<Bytes>> fetch_prepared_pieces(std::span<const PreparedPieceRead> reads);
  Result<std::vector<Bytes>> fetch_prepared_pieces_with_service(
      std::span<const PreparedPieceRead> reads, ImmutableReadService& service);
  // What to report for a fetch of `read` that failed with kind missing:
  // integrity_error while its revision is retained, history_retired once it
  // is not (or the stabilisation's own failure). Any other kind gives
  // contract_violation.
  TessoraDbRuntimeError raise_missing_piece(const PreparedPieceRead& read,
                                            TessoraDbRuntimeError error);

 private:
  RemoteReader(std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
               std::optional<wire::EncryptionKey> encryption_key,
               std::shared_ptr<const ImmutableBatchReader> batch_reader,
               std::shared_ptr<RetainedHistoryCache> cache);

  Result<SharedRemoteSnapshot> read_snapshot(const Digest& digest);
  Result<SharedRemoteHistory> history_by_proof(const CellObservation& observation,
                                               const Digest& proof);
  Result<SharedRemoteHistory> history_by_walk(const CellObservation& observation);
  // A missing-object error of a batch of the revision's objects, classified.
  TessoraDbRuntimeError classify_missing(const Digest& revision, std::string_view retained_message);
  Result<std::vector<Bytes>> decode_piece_batch(std::span<const PreparedPieceRead> reads,
                                                Result<std::vector<Bytes>> fetched,
                                                std::string_view omitted_message);

  // Never null.
  std::shared_ptr<BucketStorage> bucket_;
  SqliteEngineProfile engine_profile_;
  std::optional<wire::EncryptionKey> encryption_key_;
  // Never null.
  std::shared_ptr<const ImmutableBatchReader> batch_reader_;
  // Never null.
  std::shared_ptr<RetainedHistoryCache> history_cache_;
  // At most two, least recently used first. A vector, so that moving a
  // reader never allocates.
  std::vector<std::pair<Digest, SharedRemoteSnapshot>> snapshots_;
};

}  // namespace tessoradb::runtime
