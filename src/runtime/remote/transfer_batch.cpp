/*
 * Reads many objects in parallel on the threads of one call or of a given pool, and hands back one
 * value per requested key. The calling thread puts the shared work on its own stack; each worker
 * takes the next key index, reads and optionally opens the object, and stores the outcome in the
 * slot of that index. A failed read stops nobody, so the other keys are still read. Once the
 * workers have ended, the calling thread alone walks the slots in index order, which makes the
 * reported failure independent of timing.
 */
#include "runtime/remote/transfer_batch.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/worker_pool.hpp"

namespace tessoradb::runtime {
namespace {

constexpr const char* kTransferWorkerName = "tessoradb_runtime-transfer-";
constexpr const char* kTransferWorkerAlias = "tdb-xfer-";

using BatchResult = std::expected<std::vector<Bytes>, TransferBatchError>;

BatchResult batch_error(auto variant) {
  return std::unexpected(TransferBatchError{std::move(variant)});
}

// Shared by the workers of one batch; lives on the calling thread's stack
// until every worker has been joined.
struct BatchWork {
  ImmutableReadAdapter& adapter;
  const std::vector<std::string>& keys;
  const ReadOpener& open;

  // The two mutexes are never held together: take() releases this one before the read begins, and
  // the results lock ends with each loop pass.
  std::mutex queue_mutex;
  std::size_t next = 0;  // guarded by queue_mutex; keys before it are taken
  std::size_t end;       // guarded by queue_mutex; emptied on a start failure

  std::mutex results_mutex;
  std::vector<std::optional<Result<Bytes>>> results;  // guarded by results_mutex
  // Failures to open bytes that were read, by distinct index.
  std::vector<std::optional<TessoraDbRuntimeError>> open_failures;  // guarded by results_mutex

  std::atomic<bool> worker_failed{false};

  std::optional<std::size_t> take() {
    const std::lock_guard lock(queue_mutex);
    if (next >= end) return std::nullopt;
    return next++;
  }

  void stop_handing_out() {
    const std::lock_guard lock(queue_mutex);
    // Keys already taken are still finished; later calls of take() find next equal to end and get
    // nothing.
    end = next;
  }

  void run_worker() noexcept {
    // An exception must not leave a thread body (it would end the process);
    // the batch reports it once every worker has ended.
    try {
      while (const auto index = take()) {
        Result<Bytes> read = adapter.get(keys[*index]);
        std::optional<TessoraDbRuntimeError> open_failure;
        // An empty opener tests false, and the bytes then pass through unchanged.
        if (read && open) {
          auto opened = open(*index, std::move(*read));
          if (opened) {
            read = std::move(*opened);
          } else {
            open_failure = std::move(opened.error());
            // The slot counts as read, with the failure kept apart, so that a read failure at any
            // index can win. If key 0 fails to open and key 2 fails to read, key 2 is reported.
            read = Bytes();
          }
        }
        // Locked only after reading and opening, so that the slow work runs in parallel.
        const std::lock_guard lock(results_mutex);
        results[*index] = std::move(read);
        open_failures[*index] = std::move(open_failure);
      }
    } catch (...) {
      worker_failed.store(true);
    }
  }
};

}  // namespace

Result<Bytes> BucketStorageReadAdapter::get(std::string_view key) {
  auto parsed = BucketKey::parse(key);
  if (!parsed) return std::unexpected(parsed.error().into(ErrorKind::InternalFailure));
  return bucket_.get(*parsed);
}

std::shared_ptr<platform::WorkerPool> transfer_worker_pool(std::uint64_t concurrency) {
  return std::make_shared<platform::WorkerPool>(concurrency, kTransferWorkerName,
                                                kTransferWorkerAlias);
}

BatchResult execute_native_read_batch(ImmutableReadAdapter& adapter, const PreparedReadBatch& batch,
                                      std::uint64_t concurrency, const ReadOpener& open,
                                      platform::WorkerPool* pool) {
  // Checked before the empty batch, so a bad concurrency is refused even without keys.
  if (concurrency < 1 || concurrency > kMaxReadConcurrency) {
    return batch_error(TransferBatchError::InvalidConcurrency{concurrency});
  }
  const std::vector<std::string>& keys = batch.distinct();
  if (keys.empty()) return std::vector<Bytes>();
  // With 3 keys and a concurrency of 8 this gives 3 workers; with 100 keys, 8.
  const std::size_t workers = std::min<std::size_t>(keys.size(), concurrency);

  BatchWork work{adapter, keys, open, {}, 0, keys.size(), {}, {}, {}, {}};
  // Sized before any worker starts, so workers only assign to existing slots.
  work.results.resize(keys.size());
  work.open_failures.resize(keys.size());
  std::optional<std::string> start_failure;
  if (pool != nullptr) {
    platform::WorkerPool::Group group;
    for (std::size_t n = 0; n < workers; ++n) {
      auto posted = pool->run(group, [&work] { work.run_worker(); });
      if (!posted) {
        work.stop_handing_out();
        start_failure = posted.error().message();
        break;
      }
    }
    // Needed after a failed start too, since workers already posted still refer to `work` on this
    // stack.
    group.wait();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t n = 0; n < workers; ++n) {
      const std::string full = kTransferWorkerName + std::to_string(n);
      const std::string alias = kTransferWorkerAlias + std::to_string(n);
      auto started = platform::start_named_thread({full, alias}, [&work] { work.run_worker(); });
      if (!started) {
        work.stop_handing_out();
        start_failure = started.error().message();
        break;
      }
      threads.push_back(std::move(*started));
    }
    for (std::thread& thread : threads) thread.join();
  }

  // Comes before the slot checks, because keys no longer handed out leave empty slots.
  if (start_failure) return batch_error(TransferBatchError::WorkerStartFailure{*start_failure});
  if (work.worker_failed.load()) {
    return batch_error(TransferBatchError::Unexpected{"a scoped thread panicked"});
  }
  std::vector<Bytes> distinct;
  distinct.reserve(keys.size());
  for (std::size_t index = 0; index < keys.size(); ++index) {
    auto& slot = work.results[index];
    if (!slot)
      return batch_error(
          TransferBatchError::Unexpected{"scoped worker omitted a prepared transfer"});
    if (!*slot) {
      return batch_error(TransferBatchError::ReadFailure{keys[index], std::move(slot->error())});
    }
    distinct.push_back(std::move(**slot));
  }
  for (std::size_t index = 0; index < keys.size(); ++index) {
    if (auto& failure = work.open_failures[index]) {
      return batch_error(TransferBatchError::ReadFailure{keys[index], std::move(*failure)});
    }
  }
  return spread_results(batch.positions(), std::move(distinct));
}

}  // namespace tessoradb::runtime
