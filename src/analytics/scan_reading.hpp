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
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::analytics {

// One rowid range of one execution.
struct PartitionState {
  runtime::SqliteBindings bindings;  // lower and upper, or none for the whole table
  std::optional<runtime::AnalyticalReadCursor> cursor;  // open from the first read on
  std::shared_ptr<const std::string> sql;
  std::uint64_t reader = 0;
  std::optional<ScanBlocks> blocks;  // read, not yet all handed to DuckDB
};

// One execution of a bound scan. Dropping it drops the queued ranges, which
// closes their cursors.
struct ScanState {
  std::shared_ptr<const Api> api;
  std::vector<ScanColumn> projected;
  std::shared_ptr<QueryState> query;
  runtime::PoisonableMutex queue_mutex;
  std::deque<PartitionState> queue;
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
