#include "runtime/remote/immutable_read_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/platform/named_thread.hpp"
#include "runtime/remote/read_keys.hpp"
#include "runtime/remote/transfer_batch.hpp"

namespace tessoradb::runtime {
namespace {

Result<NormalizedKeys<BucketKey>> bounded_keys(std::span<const BucketKey> keys,
                                               std::uint64_t batch_bound) {
  auto normalized = normalize_keys<BucketKey>(keys);
  if (normalized.distinct.size() > batch_bound) {
    return fail(ErrorKind::ContractViolation,
                "immutable read batch exceeds its preparation-scoped bound");
  }
  return normalized;
}

struct ReadWork {
  BucketKey key;
  std::uint64_t sequence;
};

struct ReadCompletion {
  Result<Bytes> result;
  std::uint64_t sequence;
};

// Unbounded FIFO from the service to the workers. Closing it lets the
// workers drain what was sent and then end.
class WorkChannel {
 public:
  bool send(ReadWork work) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next work; none once closed and empty.
  std::optional<ReadWork> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    ReadWork work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }

  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReadWork> queue_;  // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

// Unbounded FIFO from the workers back to the service. It disconnects once
// every sender has gone and nothing is left to receive.
class CompletionChannel {
 public:
  void add_sender() {
    const std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    {
      const std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }

  // False once the receiver is gone.
  bool send(ReadCompletion completion) {
    {
      const std::lock_guard lock(mutex_);
      if (!receiver_) return false;
      queue_.push_back(std::move(completion));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next completion; none once disconnected.
  std::optional<ReadCompletion> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0 || broken_; });
    if (queue_.empty()) return std::nullopt;
    ReadCompletion completion = std::move(queue_.front());
    queue_.pop_front();
    return completion;
  }

  // A worker lost: completions it owed will never come, so a read waiting
  // for them must not wait for the other workers to end.
  void break_channel() {
    {
      const std::lock_guard lock(mutex_);
      broken_ = true;
    }
    ready_.notify_all();
  }

  void drop_receiver() {
    const std::lock_guard lock(mutex_);
    receiver_ = false;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReadCompletion> queue_;  // guarded by mutex_
  std::size_t senders_ = 0;           // guarded by mutex_
  bool receiver_ = true;              // guarded by mutex_
  bool broken_ = false;               // guarded by mutex_
};

void run_native_worker(BucketStorage& bucket, WorkChannel& work, CompletionChannel& completions) {
  // Nothing may leave a thread body. A read that throws answers its key; a
  // failure of the worker's own machinery ends the pool, and a read waiting
  // for completions then sees the channel disconnect.
  try {
    while (auto next = work.receive()) {
      Result<Bytes> result = fail(ErrorKind::InternalFailure, "bucket immutable get panicked");
      try {
        result = bucket.get(next->key);
      } catch (...) {
      }
      if (!completions.send({std::move(result), next->sequence})) break;
    }
  } catch (...) {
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
    for (std::size_t received = 0; received < n; ++received) {
      auto completion = completions_.receive();
      if (!completion) {
        return fail(ErrorKind::InternalFailure,
                    "immutable read executor omitted a prepared completion");
      }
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
    for (auto& slot : slots) {
      if (!slot)
        return fail(ErrorKind::InternalFailure, "immutable read executor omitted a result");
      if (!*slot) return std::unexpected(std::move(slot->error()));
      distinct.push_back(std::move(**slot));
    }
    return spread_results(normalized->positions, std::move(distinct));
  }

 private:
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
  threads.reserve(workers);
  const auto join_all = [&] {
    work.close();
    completions.drop_receiver();
    for (std::thread& thread : threads) thread.join();
  };
  for (std::uint64_t n = 0; n < workers; ++n) {
    const std::string full = "tessoradb_runtime-immutable-read-" + std::to_string(n);
    const std::string alias = "tdb-iread-" + std::to_string(n);
    completions.add_sender();
    auto started = platform::start_named_thread(
        {full, alias}, [&] { run_native_worker(bucket, work, completions); });
    if (!started) {
      completions.drop_sender();
      join_all();
      return fail(ErrorKind::Unavailable, "immutable read worker could not start: {}",
                  started.error().message());
    }
    threads.push_back(std::move(*started));
  }
  completions.drop_sender();

  NativeReadService service(work, completions, batch_bound);
  Result<void> result;
  std::exception_ptr escaped;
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
    return fail(ErrorKind::ContractViolation, "immutable read concurrency must be between 1 and {}",
                kMaxReadConcurrency);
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
  const std::uint64_t workers = std::min(batch_bound, concurrency_);
  if (workers == 1) {
    SerialReadService service(bucket, batch_bound);
    return procedure(service);
  }
  return run_native_pool(bucket, workers, batch_bound, procedure);
}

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
