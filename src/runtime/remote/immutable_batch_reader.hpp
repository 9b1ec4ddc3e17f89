// How the remote reader fetches many immutable objects at once (a
// manifest's chunks, the revisions of an ancestry proof, a batch of
// pieces): one byte string per key, in key order, or one error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/worker_pool.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// Turns an object's bytes, read for the key at `position` of a batch, into
// what the caller wants (a page out of its envelope, say). May be called
// from several threads at once.
using ObjectOpener = std::function<Result<Bytes>(std::size_t position, Bytes bytes)>;

class ImmutableBatchReader {
 public:
  virtual ~ImmutableBatchReader() = default;
  // Shared by the copies of a reader, so callable from several threads.
  virtual Result<std::vector<Bytes>> read(BucketStorage& bucket,
                                          std::span<const BucketKey> keys) const = 0;
  // As `read`, each object then opened: a failed read is reported before a
  // failed opening, and openings fail in key order. A key repeated in the
  // batch is opened once, at its first position, for all of them. By
  // default the openings run on the calling thread after the reads.
  virtual Result<std::vector<Bytes>> read_and_open(BucketStorage& bucket,
                                                   std::span<const BucketKey> keys,
                                                   const ObjectOpener& open) const;
};

// Reads each batch with the bounded executor at a fixed concurrency.
class PlatformImmutableBatchReader final : public ImmutableBatchReader {
 public:
  // `remote::read_concurrency_out_of_range` outside 1..256. Each batch starts
  // and joins its own workers.
  static Result<PlatformImmutableBatchReader> create(std::uint64_t concurrency);
  // As `create`, but the workers are started once, as batches first need
  // them, and kept until the reader and its copies are gone: for a caller
  // that reads many small batches in a row.
  static Result<PlatformImmutableBatchReader> with_kept_workers(std::uint64_t concurrency);

  // A read error unchanged (the earliest failing key in distinct order);
  // unavailable with the system's text when a worker cannot start; internal_failure for a broken executor.
  Result<std::vector<Bytes>> read(BucketStorage& bucket,
                                  std::span<const BucketKey> keys) const override;
  // Each worker opens what it read, so the openings use the concurrency too.
  Result<std::vector<Bytes>> read_and_open(BucketStorage& bucket, std::span<const BucketKey> keys,
                                           const ObjectOpener& open) const override;

  std::uint64_t concurrency() const noexcept { return concurrency_; }

 private:
  PlatformImmutableBatchReader(std::uint64_t concurrency,
                               std::shared_ptr<platform::WorkerPool> workers)
      : concurrency_(concurrency), workers_(std::move(workers)) {}
  std::uint64_t concurrency_;
  std::shared_ptr<platform::WorkerPool> workers_;  // none: workers per batch
};

}  // namespace tessoradb::runtime
