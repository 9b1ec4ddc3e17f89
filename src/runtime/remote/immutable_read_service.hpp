// Read services: a runner opens an `ImmutableReadService` for the duration
// of a caller's procedure, and the procedure submits any number of bounded
// batches through it. With one worker the service reads on the calling
// thread; otherwise a pool of workers ("tessoradb_runtime-immutable-read-{n}",
// n from 0) serves every batch of the procedure and is joined before `run`
// returns.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

class ImmutableReadService {
 public:
  virtual ~ImmutableReadService() = default;
  // One byte string per requested key, in request order, each distinct key
  // read once. contract_violation for more distinct keys than the run's
  // bound, before anything is read. The earliest failing key in distinct order
  // decides the failure (the serial service stops reading there).
  virtual Result<std::vector<Bytes>> read(std::span<const BucketKey> keys) = 0;
};

using ImmutableReadProcedure = std::function<Result<void>(ImmutableReadService&)>;

class ImmutableReadServiceRunner {
 public:
  virtual ~ImmutableReadServiceRunner() = default;
  // Runs `procedure` with a service over `bucket` whose batches hold at most
  // `batch_bound` distinct keys, and returns its result. contract_violation
  // for a batch bound of 0; unavailable when a worker cannot start (then
  // the procedure does not run). An exception of the procedure passes on once every worker has
  // ended.
  virtual Result<void> run(BucketStorage& bucket, std::uint64_t batch_bound,
                           const ImmutableReadProcedure& procedure) = 0;
};

class PlatformImmutableReadServiceRunner final : public ImmutableReadServiceRunner {
 public:
  // `remote::read_concurrency_out_of_range` outside 1..256.
  static Result<PlatformImmutableReadServiceRunner> create(std::uint64_t concurrency);

  // min(batch bound, concurrency) workers; none when that is 1.
  Result<void> run(BucketStorage& bucket, std::uint64_t batch_bound,
                   const ImmutableReadProcedure& procedure) override;

  std::uint64_t concurrency() const noexcept { return concurrency_; }

 private:
  explicit PlatformImmutableReadServiceRunner(std::uint64_t concurrency)
      : concurrency_(concurrency) {}
  std::uint64_t concurrency_;
};

// Reads on the calling thread, one key after another.
class SerialReadService final : public ImmutableReadService {
 public:
  SerialReadService(BucketStorage& bucket, std::uint64_t batch_bound)
      : bucket_(bucket), batch_bound_(batch_bound) {}
  Result<std::vector<Bytes>> read(std::span<const BucketKey> keys) override;

 private:
  BucketStorage& bucket_;
  std::uint64_t batch_bound_;
};

// `remote::read_concurrency_out_of_range` unless 1 <= concurrency <= 256.
Result<void> check_read_concurrency(std::uint64_t concurrency);

}  // namespace tessoradb::runtime
