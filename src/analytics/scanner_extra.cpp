/*
 * Tracks the one query a runtime may have running and counts the work of its scans. A query is put
 * in the slot before DuckDB binds a scan, looked up by the callbacks through a shared reference,
 * and taken out at the end. Counters are updated by atomics from several threads, while the set of
 * readers has its own mutex.
 */
#include "analytics/scanner_extra.hpp"

#include <utility>

namespace tessoradb::analytics {

void ScanMetrics::enter() noexcept {
  // `fetch_add` returns the old count, so adding 1 gives the number running with this call
  // included.
  const std::uint64_t now = active_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::uint64_t seen = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop stops once another thread has recorded a peak at
  // least as high. With `now` 5 and a peak of 3 that another call raises to 6, the retry sees 6
  // and leaves it alone.
  while (seen < now && !peak_.compare_exchange_weak(seen, now, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed)) {
  }
}

void ScanMetrics::leave() noexcept {
  active_.fetch_sub(1, std::memory_order_acq_rel);
}

std::expected<void, DuckDbError> ScanMetrics::add_reader(std::uint64_t index) {
  auto guard = readers_mutex_.lock();
  if (guard.poisoned()) return std::unexpected(errors::poisoned("DuckDB scanner reader metrics"));
  // A set, so a reader that serves several ranges counts once.
  readers_.insert(index);
  return {};
}

DuckDbQueryMetrics ScanMetrics::report() const {
  DuckDbQueryMetrics metrics;
  {
    auto guard = readers_mutex_.lock();
    metrics.readers = guard.poisoned() ? 0 : readers_.size();
  }
  // The counters are loaded one after another, so they form a consistent total only when no scan
  // is still running.
  metrics.scans = scans.load(std::memory_order_acquire);
  metrics.partitions = partitions.load(std::memory_order_acquire);
  metrics.batches = batches.load(std::memory_order_acquire);
  metrics.rows = rows.load(std::memory_order_acquire);
  metrics.peak = peak_.load(std::memory_order_acquire);
  return metrics;
}

std::expected<void, DuckDbError> ScannerExtra::begin_query(std::shared_ptr<QueryState> query) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(errors::active_query_poisoned());
  if (active_)
    return std::unexpected(DuckDbError("DuckDB analytical runtime already has an active query"));
  active_ = std::move(query);
  return {};
}

std::expected<std::shared_ptr<QueryState>, DuckDbError> ScannerExtra::query() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(errors::active_query_poisoned());
  if (!active_) return std::unexpected(DuckDbError("DuckDB scanner has no active tessoradb query"));
  return active_;
}

std::expected<void, DuckDbError> ScannerExtra::finish_query() {
  std::shared_ptr<QueryState> ended;
  {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(errors::active_query_poisoned());
    if (!active_) {
      return std::unexpected(DuckDbError("DuckDB analytical query lifecycle is already complete"));
    }
    // Moving from a shared pointer leaves it null, which is what marks the slot empty for the next
    // `begin_query`.
    ended = std::move(active_);
  }
  // The slot's reference goes outside the lock: it may be the snapshot's last.
  return {};
}

std::expected<bool, DuckDbError> ScannerExtra::busy() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(errors::active_query_poisoned());
  return active_ != nullptr;
}

}  // namespace tessoradb::analytics
