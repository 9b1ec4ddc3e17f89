// Key rotation: copies one published revision of a database from a source
// bucket into an empty target bucket, resealing every page under a new key,
// and publishes it there as a history of exactly one revision (a genesis).
// The source is only read. The genesis is deterministic (same source
// revision, key, client id and profile give the same digest), so a rerun
// finds it in place, verifies it and reports success without writing.
//
// Every check runs before the first target write; pieces are copied 16 at a
// time (each distinct page read and written once; a batch is read while the
// one before it is written, so at most two batches of pages are held), then
// chunks, manifest, revision and proof, and last the target head is swapped
// from absent. That
// swap is the only commit point: objects uploaded by a failed run stay, and
// a later run writes them again with identical bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/batched_uploads.hpp"

namespace tessoradb::runtime {

struct KeyRotationReport {
  Digest source_revision;
  // The genesis in the target.
  Digest target_revision;
  // The id of the new key.
  Digest encryption_key_id;
  // None for a plaintext source.
  std::optional<Digest> source_encryption_key_id;
  // Pages of the source revision, repeats included.
  std::uint64_t piece_count = 0;
  // False when the target already held this same genesis.
  bool published = false;

  // The same report with `published` false.
  KeyRotationReport idempotent() const;
  bool operator==(const KeyRotationReport&) const = default;
};

// The target's cells as decoded records.
struct TargetCells {
  std::optional<Head> head;
  std::optional<Digest> floor;
};

// Wire kinds of undecodable cells; bucket errors unchanged.
Result<TargetCells> read_target_cells(BucketStorage& bucket);

// Everything the target will hold, computed before the target is touched.
struct RotationPlan {
  SharedRemoteSnapshot source;
  Revision genesis;
  Bytes revision_bytes;
  Digest revision_digest;
  // In manifest order, repeats included.
  std::vector<Digest> chunk_digests;
  std::vector<Chunk> chunks;
  Bytes manifest_bytes;
  Bytes proof_bytes;
  Digest proof_digest;
  Digest encryption_key_id;

  KeyRotationReport report(bool published) const;
};

// The genesis of `source` under `new_key`: format 2, no parent, seq 0, no
// transaction ids, an empty recipe list sealed with the new key, the
// source's hot pieces; its proof lists it alone. Wire kinds of codec
// failures.
Result<RotationPlan> make_rotation_plan(SharedRemoteSnapshot source,
                                        const wire::EncryptionKey& new_key,
                                        const std::string& client_id,
                                        SqliteEngineProfile engine_profile);

class KeyRotator {
 public:
  // `remote::read_concurrency_out_of_range` outside 1..256,
  // `sync::write_concurrency_out_of_range` outside 1..128, then those of
  // `create`.
  static Result<KeyRotator> with_platform_transfers(
      std::shared_ptr<BucketStorage> source, std::shared_ptr<BucketStorage> target,
      SqliteEngineProfile engine_profile, std::optional<wire::EncryptionKey> source_key,
      wire::EncryptionKey new_key, std::string client_id, std::uint64_t read_concurrency,
      std::uint64_t write_concurrency);
  // `sync::rotation_to_same_key` before any bucket is read.
  static Result<KeyRotator> create(std::shared_ptr<BucketStorage> source,
                                   std::shared_ptr<BucketStorage> target,
                                   SqliteEngineProfile engine_profile,
                                   std::optional<wire::EncryptionKey> source_key,
                                   wire::EncryptionKey new_key, std::string client_id,
                                   std::shared_ptr<const ImmutableBatchReader> source_reader,
                                   std::shared_ptr<const ImmutableBatchReader> target_reader,
                                   std::shared_ptr<ImmutableBatchWriter> writer);

  // Copies `revision` (absent: the source head) into the target. Outcomes
  // to tell apart:
  // - sync_deferred: the source head is cleaning; try again later;
  // - contract_violation: an unpublished source; a target holding another
  //   published database (also a cleaning target), a floor without a head,
  //   or a head another writer claimed meanwhile: nothing of this call
  //   commits;
  // - history_retired: the revision left the source's retained history;
  // - integrity_error: damaged source objects, or a target holding this
  //   genesis that does not verify;
  // - the source reader's, the writer's and the buckets' own failures.
  Result<KeyRotationReport> rotate(const std::optional<Digest>& revision);

  // Checks a target whose head names the plan's genesis: cells, retained
  // history and page list read back under the new key. integrity_error
  // with what disagrees.
  Result<void> verify_existing_target(const TargetCells& cells, const RotationPlan& plan);
  // Uploads chunks (each once), manifest, revision and proof, after
  // checking every digest; a failed check writes nothing.
  Result<void> write_metadata(const RotationPlan& plan);

 private:
  KeyRotator(RemoteReader source_reader, std::shared_ptr<BucketStorage> target,
             SqliteEngineProfile engine_profile, wire::EncryptionKey new_key, std::string client_id,
             std::shared_ptr<const ImmutableBatchReader> target_reader,
             std::shared_ptr<ImmutableBatchWriter> writer);

  Result<SharedRemoteSnapshot> choose_source(const std::optional<Digest>& revision);
  Result<void> copy_pieces(const RotationPlan& plan);

  RemoteReader source_;
  std::shared_ptr<BucketStorage> target_;
  SqliteEngineProfile engine_profile_;
  wire::EncryptionKey new_key_;
  std::string client_id_;
  std::shared_ptr<const ImmutableBatchReader> target_reader_;
  std::shared_ptr<ImmutableBatchWriter> writer_;
};

// `KeyRotator::with_platform_transfers` with read and write concurrency
// 16, then `rotate`.
Result<KeyRotationReport> rotate_encryption_key(std::shared_ptr<BucketStorage> source,
                                                std::shared_ptr<BucketStorage> target,
                                                SqliteEngineProfile engine_profile,
                                                std::optional<wire::EncryptionKey> source_key,
                                                wire::EncryptionKey new_key, std::string client_id,
                                                const std::optional<Digest>& revision);

}  // namespace tessoradb::runtime
