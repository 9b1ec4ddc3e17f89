// Stores a stream of immutable, content-addressed objects in a bucket. The
// stream is pulled lazily from a source on the calling thread, at most
// `maximum_pending` objects are held at once, and the puts run on worker
// threads ("tessoradb_runtime-immutable-write-{n}", n from 0), scoped to the
// write or kept across writes, whose number in flight a concurrency policy
// decides after every completion. A
// write succeeds only when every object was stored; otherwise, once every
// put already started has finished, it reports the failure of the earliest
// object in stream order. Nothing is retried: objects are named by their
// content, so the caller retries by running the whole write again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/worker_pool.hpp"
#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// The bound of both maxima and of a platform writer's concurrency.
inline constexpr std::uint64_t kMaxUploadConcurrency = 128;

struct ImmutableObject {
  BucketKey key;
  Bytes bytes;
  // Work left before the put, when there is any: it turns `bytes` into the
  // bytes to store. A batch writer runs it on the worker that stores the
  // object, so that a source spreads its compression, hashing and sealing
  // over the write concurrency instead of doing them on the writing thread;
  // it may run on several workers at once for different objects. Its
  // failure counts as the object's.
  std::function<Result<Bytes>(Bytes)> finish = {};
  // Bytes another owner keeps, stored as they are instead of `bytes` (then
  // empty), so that a record of megabytes is not copied for its put.
  // `finish`, when there is one, still runs before the put; what it returns
  // is dropped.
  std::shared_ptr<const Bytes> held = {};
  // A check the stored bytes must pass before anyone sees them under the
  // key, when there is one. A batch writer hands it to the bucket with the
  // put (`BucketStorage::put_verified`), which may run it while it stages
  // the bytes, so that a large object's check overlaps its write; nothing is
  // stored when it fails, and its failure counts as the object's.
  std::function<Result<void>()> verify = {};
};

// The object with its work done (`finish` and `verify` run and cleared) and
// its bytes its own: held bytes are copied into `bytes`, for a consumer that
// takes them.
Result<ImmutableObject> finished(ImmutableObject object);
// `finish` run for a put from this process: held bytes stay where they are,
// and `verify` stays for the put.
Result<ImmutableObject> finished_for_put(ImmutableObject object);
// The bytes a put of the object stores.
inline std::span<const std::uint8_t> stored_bytes(const ImmutableObject& object) noexcept {
  return object.held ? std::span<const std::uint8_t>(*object.held)
                     : std::span<const std::uint8_t>(object.bytes);
}

// The producer of one stream; called only from the writing thread and never
// again after it answered nothing or an error.
class ImmutableObjectSource {
 public:
  virtual ~ImmutableObjectSource() = default;
  // The next object; nothing once the stream is exhausted.
  virtual Result<std::optional<ImmutableObject>> next_object() = 0;
};

class ImmutableBatchWriter {
 public:
  virtual ~ImmutableBatchWriter() = default;
  // Success when every object of `source` was stored; else the error of the
  // earliest failed object (a source failure counts as the object it would
  // have yielded). `bucket` must allow puts from several threads at once.
  virtual Result<void> write(BucketStorage& bucket, ImmutableObjectSource& source) = 0;
};

// A policy behind a mutex, shared by every write made through copies of one
// `UploadOptions`, so the policy sees one attempt's observations at a time.
struct SharedConcurrencyPolicy {
  PoisonableMutex mutex;
  std::unique_ptr<ConcurrencyPolicy> policy;  // guarded by mutex
};

class PromiseUploadAttempt;

// A copyable writer whose copies share one policy and one clock.
class UploadOptions final : public ImmutableBatchWriter {
 public:
  // A fixed policy of 16, both maxima 128, the platform clock.
  UploadOptions();

  // contract_violation for a concurrency maximum, then a pending-object
  // maximum, outside 1..128.
  static Result<UploadOptions> create(std::unique_ptr<ConcurrencyPolicy> policy,
                                      std::uint64_t maximum_concurrency,
                                      std::uint64_t maximum_pending);
  static Result<UploadOptions> with_clock(std::unique_ptr<ConcurrencyPolicy> policy,
                                          std::uint64_t maximum_concurrency,
                                          std::uint64_t maximum_pending,
                                          std::shared_ptr<const MonotonicClock> clock);

  // Writes through the shared policy, one write at a time.
  // `sync::upload_policy_poisoned` once a write was left by an unexpected
  // failure while holding it.
  Result<void> write(BucketStorage& bucket, ImmutableObjectSource& source) override;

  // A host-driven attempt over the same policy and clock
  // (promise_upload_attempt.hpp).
  Result<PromiseUploadAttempt> begin_promise_attempt() const;

  std::uint64_t maximum_concurrency() const noexcept { return maximum_concurrency_; }
  std::uint64_t maximum_pending() const noexcept { return maximum_pending_; }
  const std::shared_ptr<SharedConcurrencyPolicy>& policy() const noexcept { return policy_; }
  const std::shared_ptr<const MonotonicClock>& clock() const noexcept { return clock_; }

 private:
  UploadOptions(std::shared_ptr<SharedConcurrencyPolicy> policy,
                std::shared_ptr<const MonotonicClock> clock, std::uint64_t maximum_concurrency,
                std::uint64_t maximum_pending);

  std::shared_ptr<SharedConcurrencyPolicy> policy_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint64_t maximum_concurrency_;
  std::uint64_t maximum_pending_;
};

// Each write uses a fresh fixed policy of `concurrency` and a fresh clock.
class PlatformImmutableBatchWriter final : public ImmutableBatchWriter {
 public:
  // `sync::write_concurrency_out_of_range` outside 1..128, then
  // contract_violation for a pending maximum outside 1..128. Each write
  // starts and joins its own workers.
  static Result<PlatformImmutableBatchWriter> create(std::uint64_t concurrency,
                                                     std::uint64_t maximum_pending = 128);
  // As `create`, but the workers are started once, as writes first need
  // them, and kept until the writer and its copies are gone: for a caller
  // that makes many small writes in a row.
  static Result<PlatformImmutableBatchWriter> with_kept_workers(
      std::uint64_t concurrency, std::uint64_t maximum_pending = 128);

  Result<void> write(BucketStorage& bucket, ImmutableObjectSource& source) override;

 private:
  PlatformImmutableBatchWriter(std::uint64_t concurrency, std::uint64_t maximum_pending,
                               std::shared_ptr<platform::WorkerPool> workers)
      : concurrency_(concurrency), maximum_pending_(maximum_pending), workers_(std::move(workers)) {}
  std::uint64_t concurrency_;
  std::uint64_t maximum_pending_;
  std::shared_ptr<platform::WorkerPool> workers_;  // none: workers per write
};

// An object with its position in the stream, counted from 0.
struct SequencedImmutableObject {
  ImmutableObject object;
  std::uint64_t sequence;
};

// How a finished put counts for the concurrency policy: unavailable
// failures apart from every other.
TransferOutcome transfer_outcome_of(const Result<void>& result) noexcept;

// The limit to use after a policy answered: an error or 0 gives 1; the
// result never exceeds either maximum.
std::uint64_t safe_policy_limit(const Result<std::uint64_t>& answer,
                                std::uint64_t maximum_concurrency, std::uint64_t maximum_pending);

// Tops the queue up until queued plus `in_flight` reaches `maximum_pending`
// or the source is exhausted (`exhausted` is then set). A source error is
// returned at once; what was queued before it stays queued.
Result<void> fill_prepared_objects(ImmutableObjectSource& source,
                                   std::deque<SequencedImmutableObject>& queue,
                                   std::uint64_t in_flight, std::uint64_t maximum_pending,
                                   std::uint64_t& next_sequence, bool& exhausted);

// One write attempt: `start`, the writes, then `reset`, exactly once each.
// The workers are started for the attempt, or taken from `pool` when one is
// given; every one has ended its part when this returns.
Result<void> execute_policy_attempt(BucketStorage& bucket, ImmutableObjectSource& source,
                                    ConcurrencyPolicy& policy, std::uint64_t maximum_concurrency,
                                    std::uint64_t maximum_pending, const MonotonicClock& clock,
                                    platform::WorkerPool* pool = nullptr);

}  // namespace tessoradb::runtime
