/*
 * Lends a procedure a read service on a bucket and takes it down when the procedure ends. `run`
 * chooses between reading on the calling thread and a pool of workers. In the pool, `read` sends
 * distinct keys with sequence numbers through one channel, workers answer through another in
 * whatever order they finish, and the numbers restore the order. Both services then spread the
 * distinct results over the requested positions.
 */
#include "runtime/remote/immutable_read_service.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/worker_channels.hpp"
#include "runtime/remote/read_keys.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/remote/transfer_batch.hpp"

namespace tessoradb::runtime {
namespace {

// The bound applies after duplicates are removed: three requests for one key count as one.
Result<NormalizedKeys<BucketKey>> bounded_keys(std::span<const BucketKey> keys,
                                               std::uint64_t batch_bound) {
  auto normalized = normalize_keys<BucketKey>(keys);
  if (normalized.distinct.size() > batch_bound) {
    return fail(ErrorKind::ContractViolation,
                "immutable read batch exceeds its preparation-scoped bound");
  }
  return normalized;
}

// `sequence` is the key's index in the distinct list of its batch and returns unchanged in the
// completion.
struct ReadWork {
  BucketKey key;
  std::uint64_t sequence;
};

struct ReadCompletion {
  Result<Bytes> result;
  std::uint64_t sequence;
};

using WorkChannel = platform::WorkChannel<ReadWork>;
using CompletionChannel = platform::CompletionChannel<ReadCompletion>;

// The pool has counted this worker as a sender before starting it; the drop at the end gives that
// count back on each way out.
void run_native_worker(BucketStorage& bucket, WorkChannel& work, CompletionChannel& completions) {
  // Nothing may leave a thread body. A read that throws answers its key; a
  // failure of the worker's own machinery ends the pool, and a read waiting
  // for completions then sees the channel disconnect.
  try {
    while (auto next = work.receive()) {
      // Prepared in advance as the answer for a `get` that throws, since the empty handler leaves
      // it untouched.
      Result<Bytes> result = fail(ErrorKind::InternalFailure, "bucket immutable get panicked");
      try {
        result = bucket.get(next->key);
      } catch (...) {
      }
      // A failed send ends the worker, as further reads would have no receiver.
      if (!completions.send({std::move(result), next->sequence})) break;
    }
  } catch (...) {
    // Closing the work makes later submissions fail, and breaking the other channel wakes a reader
    // that would otherwise wait for a completion this worker still owed.
    work.close();
    completions.break_channel();
  }
  completions.drop_sender();
}

class NativeReadService final : public ImmutableReadService {
 public:
  NativeReadService(WorkChannel& work, CompletionChannel& completions, std::uint64_t batch_bound)
      : work_(work), completions_(completions), batch_bound_(batch_bound) {}

  Result<std::vector<Bytes>> read(std::span<const BucketKey> keys) override {
    auto normalized = bounded_keys(keys, batch_bound_);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    // Comes before the closed check, so an empty batch succeeds even on a closed service.
    if (keys.empty()) return std::vector<Bytes>();
    if (work_.closed()) return fail(ErrorKind::InternalFailure, "immutable read service is closed");
    const std::size_t n = normalized->distinct.size();
    for (std::size_t sequence = 0; sequence < n; ++sequence) {
      if (!work_.send({normalized->distinct[sequence], sequence})) {
        return fail(ErrorKind::InternalFailure,
                    "immutable read executor stopped before submission");
      }
    }
    std::vector<std::optional<Result<Bytes>>> slots(n);
    std::optional<TessoraDbRuntimeError> remembered;
    // Takes one completion per submitted key, even after a failed read. Stopping early would leave
    // answers in the channel for the next `read` to mistake for its own.
    for (std::size_t received = 0; received < n; ++received) {
      auto completion = completions_.receive();
      if (!completion) {
        return fail(ErrorKind::InternalFailure,
                    "immutable read executor omitted a prepared completion");
      }
      // Rejects a number outside the batch or one already answered. The error is kept until the
      // loop ends, so the remaining completions are still drained.
      if (completion->sequence >= n || slots[completion->sequence]) {
        remembered.emplace(ErrorKind::InternalFailure,
                           "immutable read executor returned an invalid completion sequence");
        if (completion->sequence >= n) continue;
      }
      slots[completion->sequence] = std::move(completion->result);
    }
    if (remembered) return std::unexpected(std::move(*remembered));
    std::vector<Bytes> distinct;
    distinct.reserve(n);
    // Walking by sequence reports the earliest failing distinct key, whichever read failed first
    // in time.
    for (auto& slot : slots) {
      if (!slot)
        return fail(ErrorKind::InternalFailure, "immutable read executor omitted a result");
      if (!*slot) return std::unexpected(std::move(slot->error()));
      distinct.push_back(std::move(**slot));
    }
    return spread_results(normalized->positions, std::move(distinct));
  }

 private:
  // Both channels belong to `run_native_pool` and must outlive the service.
  WorkChannel& work_;
  CompletionChannel& completions_;
  std::uint64_t batch_bound_;
};

Result<void> run_native_pool(BucketStorage& bucket, std::uint64_t workers,
                             std::uint64_t batch_bound, const ImmutableReadProcedure& procedure) {
  WorkChannel work;
  CompletionChannel completions;
  completions.add_sender();  // the runner's own, dropped once the workers run
  std::vector<std::thread> threads;
  // With the space reserved, adding a running thread to the vector does not reallocate.
  threads.reserve(workers);
  // The order matters: closing the work releases workers waiting for a key, dropping the receiver
  // stops those about to answer, and then the joins can finish.
  const auto join_all = [&] {
    work.close();
    completions.drop_receiver();
    for (std::thread& thread : threads) thread.join();
  };
  for (std::uint64_t n = 0; n < workers; ++n) {
    const std::string full = "tessoradb_runtime-immutable-read-" + std::to_string(n);
    const std::string alias = "tdb-iread-" + std::to_string(n);
    // Counted here and not in the new thread, so the count is in place before the runner drops its
    // own.
    completions.add_sender();
    auto started = platform::start_named_thread(
        {full, alias}, [&] { run_native_worker(bucket, work, completions); });
    if (!started) {
      // No worker exists to give back this count. The ones already started are joined before the
      // error is returned.
      completions.drop_sender();
      join_all();
      return fail(ErrorKind::Unavailable, "immutable read worker could not start: {}",
                  started.error().message());
    }
    threads.push_back(std::move(*started));
  }
  // From here the workers alone hold the completion channel open, so a waiting `read` learns when
  // the last one has gone.
  completions.drop_sender();

  NativeReadService service(work, completions, batch_bound);
  Result<void> result;
  std::exception_ptr escaped;
  // An exception must not skip the joins: destroying a joinable thread ends the process, and the
  // workers still use this function's channels. It is rethrown once they have finished.
  try {
    result = procedure(service);
  } catch (...) {
    escaped = std::current_exception();
  }
  join_all();
  if (escaped) std::rethrow_exception(escaped);
  return result;
}

}  // namespace

Result<void> check_read_concurrency(std::uint64_t concurrency) {
  if (concurrency < 1 || concurrency > kMaxReadConcurrency) {
    return std::unexpected(remote::read_concurrency_out_of_range(kMaxReadConcurrency));
  }
  return {};
}

Result<PlatformImmutableReadServiceRunner> PlatformImmutableReadServiceRunner::create(
    std::uint64_t concurrency) {
  if (auto checked = check_read_concurrency(concurrency); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return PlatformImmutableReadServiceRunner(concurrency);
}

Result<void> PlatformImmutableReadServiceRunner::run(BucketStorage& bucket,
                                                     std::uint64_t batch_bound,
                                                     const ImmutableReadProcedure& procedure) {
  if (batch_bound == 0) {
    return fail(ErrorKind::ContractViolation,
                "immutable read service requires a positive batch bound");
  }
  // More workers than distinct keys in a batch would sit idle: a bound of 3 with concurrency 8
  // starts 3.
  const std::uint64_t workers = std::min(batch_bound, concurrency_);
  // A single worker needs no thread. An exception from the bucket then reaches the procedure
  // directly, whereas the pool turns it into an internal failure for that key.
  if (workers == 1) {
    SerialReadService service(bucket, batch_bound);
    return procedure(service);
  }
  return run_native_pool(bucket, workers, batch_bound, procedure);
}

// Stops at the first failing distinct key and does not fetch the later ones, unlike the pool,
// which has submitted the whole batch by then.
Result<std::vector<Bytes>> SerialReadService::read(std::span<const BucketKey> keys) {
  auto normalized = bounded_keys(keys, batch_bound_);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  std::vector<Bytes> distinct;
  distinct.reserve(normalized->distinct.size());
  for (const BucketKey& key : normalized->distinct) {
    auto bytes = bucket_.get(key);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    distinct.push_back(std::move(*bytes));
  }
  return spread_results(normalized->positions, std::move(distinct));
}

}  // namespace tessoradb::runtime
