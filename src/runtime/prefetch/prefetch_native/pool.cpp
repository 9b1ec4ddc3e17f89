// The worker pool: threads that take prepared transfers off one channel,
// read them from the bucket outside every lock, and report each back to the
// coordinator under the coordination lock.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "runtime/platform/named_thread.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_native/native_state.hpp"
#include "runtime/remote/prepared_piece_read.hpp"

namespace tessoradb::runtime::prefetch_native {

Pool::Pool(std::shared_ptr<BucketStorage> bucket, std::optional<wire::EncryptionKey> key,
           std::shared_ptr<Shared> shared, std::shared_ptr<const MonotonicClock> clock,
           std::shared_ptr<PrefetchInstallSubmitter> installer, std::uint64_t runtime_id)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      shared_(std::move(shared)),
      clock_(std::move(clock)),
      installer_(std::move(installer)),
      runtime_id_(runtime_id) {}

Pool::~Pool() {
  // Only reachable with threads left when a shutdown could not collect them;
  // a worker holds the pool, so any other worker here has already ended.
  for (std::thread& worker : workers_) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

Result<void> Pool::ensure_workers(std::uint64_t target) {
  if (closed_.load()) return fail(prefetch::native_executor_closed());
  Guard registry = registry_mutex_.lock();
  if (registry.poisoned()) return fail(prefetch::native_registry_poisoned());
  if (closed_.load()) return fail(prefetch::native_executor_closed());
  while (workers_.size() < target) {
    const std::string index = std::to_string(workers_.size());
    const std::string full = "tessoradb_runtime-prefetch-" + index;
    const std::string alias = "tdb-prefetch-" + index;
    receivers_.fetch_add(1);
    auto started = platform::start_named_thread(
        {full, alias}, [pool = shared_from_this()] { run_worker(pool); });
    if (!started) {
      receivers_.fetch_sub(1);
      if (workers_.empty()) {
        return fail(prefetch::native_worker_could_not_start(started.error().message()));
      }
      break;  // the pool goes on with the workers it has
    }
    workers_.push_back(std::move(*started));
  }
  return {};
}

Result<void> Pool::submit(PreparedTransfers transfers, std::uint64_t concurrency) {
  if (transfers.empty()) return {};
  if (auto grown = ensure_workers(std::max<std::uint64_t>(concurrency, 1)); !grown) {
    return grown;
  }
  Guard sender = sender_mutex_.lock();
  if (sender.poisoned()) return fail(prefetch::native_sender_poisoned());
  if (!sender_open_) return fail(prefetch::native_executor_closed());
  for (PreparedPrefetchTransfer& transfer : transfers) {
    if (receivers_.load() == 0 || !channel_.send(std::move(transfer))) {
      return fail(prefetch::native_executor_stopped());
    }
  }
  return {};
}

Result<void> Pool::shutdown() {
  if (closed_.exchange(true)) return {};
  Result<void> outcome;
  {
    // Even a poisoned sender is closed: the workers must see the end.
    Guard sender = sender_mutex_.lock();
    if (sender.poisoned()) outcome = fail(prefetch::native_sender_poisoned());
    sender_open_ = false;
    channel_.close();
  }
  std::vector<std::thread> workers;
  {
    Guard registry = registry_mutex_.lock();
    if (registry.poisoned() && outcome) outcome = fail(prefetch::native_registry_poisoned());
    workers = std::move(workers_);
    workers_.clear();
  }
  for (std::thread& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // a worker cannot wait for itself
    } else {
      worker.join();
    }
  }
  if (worker_panicked_.load() && outcome) return fail(prefetch::native_worker_panicked());
  return outcome;
}

void Pool::run_worker(const std::shared_ptr<Pool>& pool) {
  try {
    for (;;) {
      std::optional<PreparedPrefetchTransfer> transfer;
      {
        // One worker waits on the channel, the others on this lock. Its
        // poisoning cannot harm the channel, so it is still used.
        Guard receiving = pool->receiver_mutex_.lock();
        transfer = pool->channel_.receive();
      }
      if (!transfer) break;
      if (!pool->perform(std::move(*transfer))) break;
    }
  } catch (...) {
    pool->worker_panicked_.store(true);
  }
  pool->receivers_.fetch_sub(1);
}

Result<Bytes> Pool::read_piece(const PreparedPrefetchTransfer& transfer) const {
  try {
    return fetch_prepared_piece(*bucket_, key_, transfer.read);
  } catch (...) {
    return fail(prefetch::native_read_panicked());
  }
}

bool Pool::perform(PreparedPrefetchTransfer transfer) {
  const std::uint64_t started = clock_->now_ns();
  Result<Bytes> result = read_piece(transfer);
  const std::uint64_t finished = clock_->now_ns();
  const std::uint64_t elapsed = std::max<std::uint64_t>(finished > started ? finished - started : 0, 1);

  PreparedTransfers further;
  std::uint64_t limit = 1;
  std::optional<SharedPrefetchInstallBatch> sealed;
  {
    Guard guard = shared_->mutex().lock();
    if (guard.poisoned()) {
      // Waiters must learn of the poisoning; nothing else is touched.
      shared_->notify_all(guard);
      return false;
    }
    State& state = shared_->state(guard);
    auto completed = state.coordinator.complete(transfer.transfer, std::move(result), elapsed);
    if (!completed) {
      if (!state.terminal) state.terminal = std::move(completed.error());
    } else {
      CompletionDisposition disposition = std::move(completed->completed).into_disposition();
      if (auto* demand = std::get_if<CompletionDisposition::Demand>(&disposition.value)) {
        // A demand that gave up waiting (closed, terminal) takes nothing.
        if (state.awaiting.contains(transfer.transfer.token)) {
          state.completed.insert_or_assign(transfer.transfer.token, std::move(demand->result));
        }
      }
      // After close nothing more is started: a late completion must not
      // leave "executor is closed" behind as a terminal failure.
      if (!state.closed) further = std::move(completed->transfers);
      // Sealing on a closed coordinator would only leave a closed failure
      // behind as terminal.
      if (installer_ && !state.closed) {
        auto batch = state.coordinator.seal_background_wave(runtime_id_);
        if (!batch) {
          if (!state.terminal) state.terminal = std::move(batch.error());
        } else if (*batch) {
          sealed = std::move(**batch);
        }
      }
      limit = state.coordinator.scheduler().snapshot().limit;
    }
  }

  if (auto submitted = submit(std::move(further), limit); !submitted) {
    shared_->record_terminal(std::move(submitted.error()));
    sealed.reset();  // never installed, and the coordinator was told nothing
  }
  if (sealed) submit_install(std::move(*sealed));

  Guard guard = shared_->mutex().lock();
  shared_->notify_all(guard);
  return true;
}

void Pool::submit_install(SharedPrefetchInstallBatch batch) {
  const PrefetchInstallGeneration generation = batch->generation();
  Result<void> submitted;
  try {
    submitted = installer_->submit(std::move(batch), install_callback(generation));
  } catch (...) {
    submitted = fail(prefetch::native_install_submission_panicked());
  }
  Guard guard = shared_->mutex().lock();
  if (guard.poisoned()) return;
  State& state = shared_->state(guard);
  if (!state.closed) {
    if (submitted) {
      state.coordinator.accept_background_install(generation);
    } else {
      state.coordinator.reject_background_install(generation);
    }
  }
  shared_->notify_all(guard);
}

PrefetchInstallCallback Pool::install_callback(const PrefetchInstallGeneration& generation) {
  return [weak = weak_from_this(), generation](Result<PrefetchInstallReport> installed) {
    const std::shared_ptr<Pool> pool = weak.lock();
    if (!pool) return;
    Shared& shared = *pool->shared_;
    PreparedTransfers further;
    std::uint64_t limit = 1;
    {
      Guard guard = shared.mutex().lock();
      if (guard.poisoned()) return;
      State& state = shared.state(guard);
      if (state.closed) return;
      if (!installed) {
        state.coordinator.fail_background_install(generation);
      } else if (auto applied = state.coordinator.apply_background_install(*installed); !applied) {
        if (!state.terminal) state.terminal = std::move(applied.error());
      } else {
        further = std::move(applied->transfers);
        limit = state.coordinator.scheduler().snapshot().limit;
      }
    }
    if (auto submitted = pool->submit(std::move(further), limit); !submitted) {
      shared.record_terminal(std::move(submitted.error()));
    }
    Guard guard = shared.mutex().lock();
    shared.notify_all(guard);
  };
}

}  // namespace tessoradb::runtime::prefetch_native
