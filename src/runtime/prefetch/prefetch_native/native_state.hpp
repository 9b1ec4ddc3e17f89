// The two halves of a native prefetch runtime: the shared state behind the
// coordination lock, and the worker pool with its channel. Internal to the
// runtime's files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/worker_channels.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime::prefetch_native {

struct State {
  explicit State(PrefetchCoordinator coordinator_in) : coordinator(std::move(coordinator_in)) {}

  // Guarded operations fail with the terminal failure first, then closed.
  Result<void> check() const;

  PrefetchCoordinator coordinator;
  // The first failure of background work; never cleared.
  std::optional<TessoraDbRuntimeError> terminal;
  // Results of demand transfers, kept until every demand waiting on the
  // token took its copy.
  std::map<RequestToken, Result<Bytes>> completed;
  // How many demands wait on each token: a page demanded from two threads
  // joins one request, and both must get its result.
  std::map<RequestToken, std::uint64_t> awaiting;
  // Set once by close (or a failed construction), never cleared.
  bool closed = false;
};

// One demand waiting on `token` is done with it; the result goes with the
// last one.
void stop_awaiting(State& state, RequestToken token);

using Guard = PoisonableMutex::Guard;

class Shared {
 public:
  explicit Shared(PrefetchCoordinator coordinator) : state_(std::move(coordinator)) {}

  // The coordination lock; internal_failure once it is poisoned.
  Result<Guard> lock();
  // The state; only while holding a guard from `lock` (or a poisoned guard
  // that only notifies).
  State& state(const Guard&) noexcept { return state_; }

  // Wakes every waiter; only under the lock.
  void notify_all(const Guard&);
  // Waits for the next notification or for the lock to be found poisoned;
  // false when it was.
  bool wait(Guard& guard);

  // Keeps the first failure; wakes every waiter. Dropped when the lock is
  // poisoned.
  void record_terminal(TessoraDbRuntimeError error);

  PoisonableMutex& mutex() noexcept { return mutex_; }

 private:
  PoisonableMutex mutex_;
  std::condition_variable changed_;
  State state_;                     // guarded by mutex_
  std::uint64_t notifications_ = 0;  // guarded by mutex_; counts notify_all
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<BucketStorage> bucket, std::optional<wire::EncryptionKey> key,
       std::shared_ptr<Shared> shared, std::shared_ptr<const MonotonicClock> clock,
       std::shared_ptr<PrefetchInstallSubmitter> installer, std::uint64_t runtime_id);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Never leaves a thread joinable: shutdown has joined them all, and a
  // worker that drops the last reference cannot join itself.
  ~Pool();

  // Starts workers until `target` run (at least one must run). A later
  // worker the system refuses is only not started.
  Result<void> ensure_workers(std::uint64_t target);
  // Queues `transfers` in order after growing the pool to `concurrency`.
  Result<void> submit(PreparedTransfers transfers, std::uint64_t concurrency);
  // Once: closes the channel, lets the workers finish what was queued and
  // joins them in start order. Later calls succeed at once.
  Result<void> shutdown();

  std::uint64_t runtime_id() const noexcept { return runtime_id_; }
  bool has_installer() const noexcept { return installer_ != nullptr; }
  Shared& shared() noexcept { return *shared_; }

 private:
  static void run_worker(const std::shared_ptr<Pool>& pool);
  // One received transfer, read, completed and followed up; false when the
  // worker must end (the coordination lock was poisoned).
  bool perform(PreparedPrefetchTransfer transfer);
  Result<Bytes> read_piece(const PreparedPrefetchTransfer& transfer) const;
  void submit_install(SharedPrefetchInstallBatch batch);
  PrefetchInstallCallback install_callback(const PrefetchInstallGeneration& generation);

  const std::shared_ptr<BucketStorage> bucket_;
  const std::optional<wire::EncryptionKey> key_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<const MonotonicClock> clock_;
  const std::shared_ptr<PrefetchInstallSubmitter> installer_;
  const std::uint64_t runtime_id_;

  platform::WorkChannel<PreparedPrefetchTransfer> channel_;
  PoisonableMutex sender_mutex_;
  bool sender_open_ = true;  // guarded by sender_mutex_; false once shut down
  // Held by the one worker waiting on the channel.
  PoisonableMutex receiver_mutex_;
  PoisonableMutex registry_mutex_;
  std::vector<std::thread> workers_;  // guarded by registry_mutex_; start order
  // Workers started and not yet ended: none left means nothing will read.
  std::atomic<std::uint64_t> receivers_{0};
  std::atomic<bool> worker_panicked_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace tessoradb::runtime::prefetch_native
