// What the table scan shares with the query that runs it. DuckDB calls the
// scan's callbacks with bare C pointers only, so everything a callback needs
// hangs off one `ScannerExtra` per runtime: the function table (a strong
// reference: the library stays loaded while any callback can run) and the
// slot naming the query now running, whose `QueryState` holds the pinned
// snapshot the scan reads and the counters it keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"
#include "analytics/query_result.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/session/analytical_read_snapshot.hpp"

namespace tessoradb::analytics {

// The counters of one query's scans. Every counter is an atomic
// read-modify-write; `peak` only ever rises.
class ScanMetrics {
 public:
  std::atomic<std::uint64_t> scans{0};
  std::atomic<std::uint64_t> partitions{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> rows{0};

  // One more scan call running; raises the peak to cover it.
  void enter() noexcept;
  void leave() noexcept;
  // Records that a cursor was opened on reader `index`.
  std::expected<void, DuckDbError> add_reader(std::uint64_t index);
  // The six counters in report order; readers 0 when its lock is poisoned.
  DuckDbQueryMetrics report() const;

 private:
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> peak_{0};
  mutable runtime::PoisonableMutex readers_mutex_;
  std::set<std::uint64_t> readers_;
};

// One running query: its pinned snapshot (closed when the last reference
// goes) and its counters.
struct QueryState {
  std::shared_ptr<const runtime::AnalyticalReadSnapshot> snapshot;
  std::shared_ptr<ScanMetrics> metrics;
};

class ScannerExtra {
 public:
  explicit ScannerExtra(std::shared_ptr<const Api> api) : api_(std::move(api)) {}
  ScannerExtra(const ScannerExtra&) = delete;
  ScannerExtra& operator=(const ScannerExtra&) = delete;

  const std::shared_ptr<const Api>& api() const noexcept { return api_; }

  // Fills the empty slot; a slot already holding a query is refused.
  std::expected<void, DuckDbError> begin_query(std::shared_ptr<QueryState> query);
  // The running query; refused when none runs.
  std::expected<std::shared_ptr<QueryState>, DuckDbError> query() const;
  // Empties the slot; refused when it was empty.
  std::expected<void, DuckDbError> finish_query();
  // Whether a query runs now.
  std::expected<bool, DuckDbError> busy() const;

 private:
  const std::shared_ptr<const Api> api_;
  // Held only to read, set or take the slot, never across a call into
  // DuckDB or SQLite.
  mutable runtime::PoisonableMutex mutex_;
  std::shared_ptr<QueryState> active_;
};

}  // namespace tessoradb::analytics
