// The bounded batch executor: one call reads one batch of immutable objects
// on worker threads ("tessoradb_runtime-transfer-{n}", n from 0), scoped to
// the call or kept in a pool across calls, and returns only after every
// worker has ended its part. Each distinct key is read once,
// the results come back in request order, and a failure is reported for the
// earliest failing key in distinct order, whatever order the reads ended in.
// The caller may hand an opener that checks and decodes each object's bytes
// on the worker that read them, so that a batch spreads that work over its
// workers too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/platform/worker_pool.hpp"
#include "runtime/remote/read_keys.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// The most worker threads one batch or read service may use.
inline constexpr std::uint64_t kMaxReadConcurrency = 256;

// Reads one object by key text; called from several threads at once.
class ImmutableReadAdapter {
 public:
  virtual ~ImmutableReadAdapter() = default;
  virtual Result<Bytes> get(std::string_view key) = 0;
};

// The bucket's `get` for a valid bucket key; a key that is not one fails
// with internal_failure carrying the key check's message, without touching
// the bucket.
class BucketStorageReadAdapter final : public ImmutableReadAdapter {
 public:
  explicit BucketStorageReadAdapter(BucketStorage& bucket) : bucket_(bucket) {}
  Result<Bytes> get(std::string_view key) override;

 private:
  BucketStorage& bucket_;
};

// The keys of one batch, each distinct key once.
class PreparedReadBatch {
 public:
  explicit PreparedReadBatch(std::span<const std::string> keys)
      : keys_(normalize_keys<std::string>(keys)) {}

  const std::vector<std::string>& distinct() const noexcept { return keys_.distinct; }
  const std::vector<std::size_t>& positions() const noexcept { return keys_.positions; }

 private:
  NormalizedKeys<std::string> keys_;
};

struct TransferBatchError {
  struct InvalidConcurrency {
    std::uint64_t concurrency;
  };
  struct WorkerStartFailure {
    std::string platform_text;
  };
  struct ReadFailure {
    std::string key;
    TessoraDbRuntimeError error;
  };
  // A broken executor invariant (a worker that threw, or one that left a
  // prepared transfer unread); arises only after another failure.
  struct Unexpected {
    std::string message;
  };
  using Value = std::variant<InvalidConcurrency, WorkerStartFailure, ReadFailure, Unexpected>;
  Value value;
};

// What a worker does with an object's bytes once it has read them: called
// from several workers at once, with the distinct key's index (in
// `PreparedReadBatch::distinct`) and the bytes; its result replaces them.
using ReadOpener = std::function<Result<Bytes>(std::size_t distinct_index, Bytes bytes)>;

// A pool of transfer workers to run batches on, `concurrency` threads at
// most, so that many small batches share the same threads.
std::shared_ptr<platform::WorkerPool> transfer_worker_pool(std::uint64_t concurrency);

// One result per requested key, in request order, each opened by `open`
// when one is given. Concurrency outside 1 to 256 is refused before any
// read; no thread starts for an empty batch; min(distinct keys, concurrency)
// workers otherwise, started for this batch, or taken from `pool` when one
// is given. A worker the system refuses to start ends the batch once the
// started ones have ended. A failed read takes precedence over a failed
// opening; either is a `ReadFailure` of the earliest such key in distinct
// order.
std::expected<std::vector<Bytes>, TransferBatchError> execute_native_read_batch(
    ImmutableReadAdapter& adapter, const PreparedReadBatch& batch, std::uint64_t concurrency,
    const ReadOpener& open = {}, platform::WorkerPool* pool = nullptr);

}  // namespace tessoradb::runtime
