// Garbage collection of a bucket: shortens its retained history to the
// newest `keep_last` revisions and deletes every object under "chunks/",
// "manifests/", "pieces/", "proofs/" and "revisions/" that those revisions
// do not reach (older revisions and what only they use, superseded proofs,
// objects of publications that never won the head). Before it moves the
// floor it keeps a copy of the newest retired revision of each client that
// keeps none, and it deletes the copies this makes redundant
// (retired_revisions.hpp).
//
// A collector coordinates with every other writer of the bucket through the
// head cell alone. It claims a cleaning tenure by swapping the head into
// state "cleaning" (publishers then defer), moves the floor to the oldest
// kept revision before it deletes anything, checks before every batch of at
// most 32 deletions that the head still holds its exact cleaning bytes, and
// reopens the head with its epoch raised by one. Losing a compare-and-swap
// is never an error: it gives a deferred report.
//
// Liveness: where the bucket offers the collector liveness lock, a
// collector holds it from before its claim until its tenure is closed, and
// a second collector or a recovery call that meets it defers without
// writing. Where the bucket cannot lock, a recovery call cannot tell a live
// collector from a dead one: it is unsafe while any collector may be running
// on the bucket (it would reopen the head under a collector that is still
// deleting), and calling it stays the caller's explicit decision.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/collection.hpp"

namespace tessoradb::runtime {

class Collector final : public CollectorPort {
 public:
  // The batch reader fetches the revisions of an ancestry proof, the
  // manifests and the chunks of the kept revisions.
  Collector(std::shared_ptr<BucketStorage> bucket,
            std::shared_ptr<const ImmutableBatchReader> reader);
  // A collector whose batches run on up to `read_concurrency` threads;
  // `remote::read_concurrency_out_of_range` outside 1..256.
  static Result<Collector> with_platform_reader(std::shared_ptr<BucketStorage> bucket,
                                                std::uint64_t read_concurrency);

  // One collection keeping the newest `keep_last` revisions (the head
  // counts as one); contract_violation for 0.
  // With `recover_abandoned` the call only ends a cleaning tenure left
  // behind by a collector that stopped (cells stable over two readings, no
  // live holder of the liveness lock) and never collects.
  //
  // A report whose `deferred` is true means another writer moved first or a
  // collector is live; nothing is wrong with the bucket. Errors: the
  // bucket's and the reader's, integrity_error for a damaged retained
  // history or a kept revision's missing manifest or chunk, the wire kinds
  // of undecodable records. A call that fails after its claim tries once to
  // reopen the head; objects already deleted stay deleted.
  Result<CollectionReport> collect(std::uint64_t keep_last, bool recover_abandoned) override;

 private:
  std::shared_ptr<BucketStorage> bucket_;
  std::shared_ptr<const ImmutableBatchReader> reader_;
};

// `Collector::collect` with a platform reader of concurrency 16.
Result<CollectionReport> collect(std::shared_ptr<BucketStorage> bucket, std::uint64_t keep_last,
                                 bool recover_abandoned);

}  // namespace tessoradb::runtime
