// How the remote reader fetches many immutable objects at once (a
// manifest's chunks, the revisions of an ancestry proof, a batch of
// pieces): one byte string per key, in key order, or one error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

class ImmutableBatchReader {
 public:
  virtual ~ImmutableBatchReader() = default;
  // Shared by the copies of a reader, so callable from several threads.
  virtual Result<std::vector<Bytes>> read(BucketStorage& bucket,
                                          std::span<const BucketKey> keys) const = 0;
};

// Reads each batch with the bounded executor at a fixed concurrency.
class PlatformImmutableBatchReader final : public ImmutableBatchReader {
 public:
  // contract_violation "immutable read concurrency must be between 1 and {}"
  // (256).
  static Result<PlatformImmutableBatchReader> create(std::uint64_t concurrency);

  // A read error unchanged (the earliest failing key in distinct order);
  // unavailable "transfer worker could not start: {}" with the system's
  // text; internal_failure for a broken executor.
  Result<std::vector<Bytes>> read(BucketStorage& bucket,
                                  std::span<const BucketKey> keys) const override;

  std::uint64_t concurrency() const noexcept { return concurrency_; }

 private:
  explicit PlatformImmutableBatchReader(std::uint64_t concurrency) : concurrency_(concurrency) {}
  std::uint64_t concurrency_;
};

}  // namespace tessoradb::runtime
