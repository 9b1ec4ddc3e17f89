/*
 * Keeps bucket objects and cells in memory behind one mutex. The fallible calls take the lock
 * first, pass `admit`, and hold the lock to the end, so a check and the change that follows it are
 * one step to other threads. Counters change under the same lock, some before the outcome is known
 * and some only on success. After `close`, those calls are refused, except a repeated `close`;
 * `counters` skips `admit` and still answers.
 */
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"

#include <algorithm>

#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {

// Taking the guard makes callers hold the lock while `closed_` is read. Poison is tested first, so
// it is reported even for a closed store and stops `close` too.
Result<void> MemoryBucketStorage::admit(const PoisonableMutex::Guard& guard,
                                        bool allow_closed) const {
  if (guard.poisoned()) return fail(ErrorKind::Unavailable, "bucket state lock is poisoned");
  if (closed_ && !allow_closed) return std::unexpected(storage::bucket_closed());
  return {};
}

Result<Bytes> MemoryBucketStorage::get(const BucketKey& key) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  const auto found = objects_.find(key);
  if (found == objects_.end()) {
    return fail(ErrorKind::Missing, "bucket object is missing: {}", key.text());
  }
  Bytes copy = found->second;
  // Counted only once the copy exists; a missing object leaves `gets` alone.
  ++counters_.gets;
  return copy;
}

Result<void> MemoryBucketStorage::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  // Counts refused and repeated puts too: storing bytes 1 2 twice under one key, then 1 3, gives
  // `puts` 3 and `put_duplicates` 1, and the object stays 1 2.
  ++counters_.puts;
  if (const auto found = objects_.find(key); found != objects_.end()) {
    if (!std::equal(found->second.begin(), found->second.end(), bytes.begin(), bytes.end())) {
      return std::unexpected(storage::bucket_object_disagrees(key.text()));
    }
    ++counters_.put_duplicates;
    return {};
  }
  objects_.emplace(key, Bytes(bytes.begin(), bytes.end()));
  return {};
}

Result<bool> MemoryBucketStorage::exists(const BucketKey& key) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  ++counters_.exists_checks;
  return objects_.contains(key);
}

Result<std::vector<BucketKey>> MemoryBucketStorage::list(const BucketPrefix& prefix) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  std::vector<BucketKey> keys;
  // Keys sharing a prefix are neighbours in the map's order, so the walk starts at the first
  // candidate and ends at the first mismatch.
  for (auto it = objects_.lower_bound(prefix.text());
       it != objects_.end() && prefix.matches(it->first); ++it) {
    keys.push_back(it->first);
  }
  ++counters_.lists;
  return keys;
}

Result<void> MemoryBucketStorage::remove(const BucketKey& key) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  ++counters_.deletes;
  // Erasing an absent key does nothing, so removal can be repeated; each call still counts.
  objects_.erase(key);
  return {};
}

Result<LivenessLockAttempt> MemoryBucketStorage::try_lock_collector_liveness() {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  // `exchange` returns the earlier flag: true means another holder has it, and setting it again
  // changes nothing.
  if (collector_live_->exchange(true, std::memory_order_acq_rel)) return LivenessLockBusy{};
  struct Held final : CollectorLivenessLock {
    // Shares ownership of the flag, so the lock may outlive the store; its release needs no mutex.
    explicit Held(std::shared_ptr<std::atomic<bool>> held) : live(std::move(held)) {}
    ~Held() override { live->store(false, std::memory_order_release); }
    std::shared_ptr<std::atomic<bool>> live;
  };
  return std::unique_ptr<CollectorLivenessLock>(std::make_unique<Held>(collector_live_));
}

Result<Bytes> MemoryBucketStorage::cell_get(BucketCell cell) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  const std::optional<Bytes>& state = cell_state(cell);
  if (!state) return fail(ErrorKind::Missing, std::string(bucket_cell_name(cell)));
  Bytes copy = *state;
  ++counters_.cell_reads;
  return copy;
}

Result<bool> MemoryBucketStorage::cell_swap(BucketCell cell, const CellExpectation& expected,
                                            std::span<const std::uint8_t> replacement) {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard); !admitted) return std::unexpected(admitted.error());
  ++counters_.cell_swap_attempts;
  std::optional<Bytes>& state = cell_state(cell);
  if (!cell_matches(expected, state)) return false;
  // Copied before the cell is touched, so a failed allocation leaves the old state whole.
  Bytes copy(replacement.begin(), replacement.end());
  state = std::move(copy);
  ++counters_.cell_swaps;
  return true;
}

Result<void> MemoryBucketStorage::close() {
  auto guard = mutex_.lock();
  if (auto admitted = admit(guard, /*allow_closed=*/true); !admitted) {
    return std::unexpected(admitted.error());
  }
  closed_ = true;
  return {};
}

BucketCounterSnapshot MemoryBucketStorage::counters() const {
  auto guard = mutex_.lock();
  return counters_;
}

}  // namespace tessoradb::runtime
