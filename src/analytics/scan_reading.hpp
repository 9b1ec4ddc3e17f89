// Reading a bound table: the init callback settles the plan for one
// execution, keeps the columns DuckDB projects and queues one work item per
// rowid range; each call of the function callback, on any of DuckDB's
// worker threads, takes a range, writes its next block of rows into DuckDB's
// vectors (reading a run of blocks through a cursor on that range's reader
// when none is left), then queues the range again if it has rows left. A
// range is held by one call at a time, and the ranges of one scan use
// distinct readers.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"
#include "analytics/scan_blocks.hpp"
#include "analytics/scanner_extra.hpp"
#include "analytics/table_plan.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/session/analytical_scan_cache.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::analytics {

// One whole scan of a table kept in the session's cache: every range's
// reads, in order, as a fresh scan of the same image read them. Valid only
// for the library it was converted with.
struct CachedTableScan final : runtime::AnalyticalCachedScan {
  std::weak_ptr<const Api> api;
  std::vector<std::vector<std::shared_ptr<const ScanBlocks>>> ranges;
  std::uint64_t bytes = 0;

  std::uint64_t held_bytes() const noexcept override { return bytes; }
};

// One rowid range of one execution.
struct PartitionState {
  runtime::SqliteBindings bindings;  // lower and upper, or none for the whole table
  std::optional<runtime::AnalyticalReadCursor> cursor;  // open from the first read on
  std::shared_ptr<const std::string> sql;
  std::uint64_t reader = 0;
  // The range's place in the scan's range list.
  std::size_t position = 0;
  // The current read and how many of its rows DuckDB has had.
  std::shared_ptr<const ScanBlocks> blocks;
  std::uint64_t delivered = 0;
  // Reads already handed out in full: kept while the scan records them,
  // counted while it replays a cached scan.
  std::vector<std::shared_ptr<const ScanBlocks>> reads;
  std::size_t replayed = 0;
};

// What one execution does with the session's scan cache. Replaying, it
// reads `cached` instead of any reader. Recording, it keeps every read and,
// once every range ended without a failure, stores them under `key`; one
// that grows past the cache's budget stops recording.
struct ScanCaching {
  std::shared_ptr<const CachedTableScan> cached;
  std::shared_ptr<runtime::AnalyticalScanCache> cache;
  runtime::AnalyticalContentToken token;
  std::string key;
  // Under the scan's queue mutex.
  bool recording = false;
  std::uint64_t recorded_bytes = 0;
  std::size_t ranges_ended = 0;
  std::vector<std::vector<std::shared_ptr<const ScanBlocks>>> recorded;
};

// One execution of a bound scan. Dropping it drops the queued ranges, which
// closes their cursors.
struct ScanState {
  std::shared_ptr<const Api> api;
  std::vector<ScanColumn> projected;
  std::shared_ptr<QueryState> query;
  runtime::PoisonableMutex queue_mutex;
  std::deque<PartitionState> queue;
  ScanCaching caching;
};
void drop_scan_state(void* data);

// The engine's integer for `number`, or the mismatch for `column`.
std::expected<std::int64_t, DuckDbError> duckdb_double_to_i64(const Api& api, double number,
                                                              std::string_view column);

// Appends `value` (not null), converted to `column`'s kind, to `out` (the
// null flag is the caller's).
std::expected<void, DuckDbError> append_scan_value(const Api& api, const ScanColumn& column,
                                                   const runtime::SqliteValueView& value,
                                                   ScanBlockColumn& out);

// The day number of a date text in the one form DuckDB and SQLite both
// write, "YYYY-MM-DD" with a real calendar day in years 1000 to 9999; none
// for any other text, which the engine reads instead.
std::optional<std::int32_t> plain_date_days(std::string_view text);

}  // namespace tessoradb::analytics
