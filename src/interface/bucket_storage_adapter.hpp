// A bucket whose objects and cells the host keeps behind a callback table.
// The adapter turns every BucketStorage operation into one callback, marks
// the calling thread as inside a storage callback for its duration (export
// threads and transfer workers alike), and checks what the host answers:
// the status and error record, the values emitted, the flags, and that a
// listing is strictly ordered, within its prefix and made of valid keys.
//
// Close succeeds without calling the host: the table has no close or
// destroy, and the host keeps `context` usable for as long as the runtime
// holds the bucket. The table has no liveness-lock callback either, so over
// a host bucket a recovering collection cannot tell a live collector from a
// dead one (the lock answers unsupported).
#pragma once

#include <memory>

#include "runtime/storage/bucket_storage.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

class CallbackBucketStorage final : public runtime::BucketStorage {
 public:
  // Checks the table (null, size, version, the ten required callbacks) and
  // copies it; the host's record is left alone.
  static runtime::Result<std::unique_ptr<CallbackBucketStorage>> from_adapter(
      const TessoraDbRuntimeBucketAdapterV1* table);

  runtime::Result<runtime::Bytes> get(const runtime::BucketKey& key) override;
  runtime::Result<void> put(const runtime::BucketKey& key,
                            std::span<const std::uint8_t> bytes) override;
  runtime::Result<bool> exists(const runtime::BucketKey& key) override;
  runtime::Result<std::vector<runtime::BucketKey>> list(
      const runtime::BucketPrefix& prefix) override;
  runtime::Result<void> remove(const runtime::BucketKey& key) override;
  // Unsupported without calling the host when the table has no cell_pair_get.
  runtime::Result<runtime::CellPairReading> cell_pair_get() override;
  runtime::Result<void> close() override { return {}; }
  runtime::BucketCounterSnapshot counters() const override;

  // The copied table, whose context and callbacks identify the namespace.
  const TessoraDbRuntimeBucketAdapterV1& table() const noexcept { return table_; }

 protected:
  runtime::Result<runtime::Bytes> cell_get(runtime::BucketCell cell) override;
  runtime::Result<bool> cell_swap(runtime::BucketCell cell,
                                  const runtime::CellExpectation& expected,
                                  std::span<const std::uint8_t> replacement) override;

 private:
  explicit CallbackBucketStorage(const TessoraDbRuntimeBucketAdapterV1& table) : table_(table) {}

  // Invariant: size 104, version 1, every required callback non-null.
  TessoraDbRuntimeBucketAdapterV1 table_;
};

}  // namespace tessoradb::interface
