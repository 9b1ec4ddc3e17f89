// How the scan sees one SQLite table or view: its stored name, its readable
// columns with the DuckDB type each declares, the rowid alias it can be
// split on and the rowid ranges, one per reader, that tile it. Every schema
// and rowid query runs on reader 0 of the query's pinned snapshot, so the
// plan and the rows come from one committed state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_errors.hpp"
#include "runtime/session/analytical_read_snapshot.hpp"

namespace tessoradb::analytics {

enum class ScanColumnKind : std::uint8_t {
  Bigint = 0,
  Double = 1,
  Date = 2,
  Timestamp = 3,
  Varchar = 4,
  Blob = 5,
};

// The DuckDB type id a column of `kind` declares.
std::int32_t duckdb_type_of(ScanColumnKind kind) noexcept;
// The kind a declared SQLite column type maps to (trimmed, ASCII upper-cased,
// first matching rule).
ScanColumnKind kind_of_declared_type(std::string_view declared);

struct ScanColumn {
  std::string name;  // as SQLite reports it
  ScanColumnKind kind = ScanColumnKind::Varchar;
  bool operator==(const ScanColumn&) const = default;
};

// Inclusive bounds, both present or both absent (the whole table). `index`
// is the range's position and the snapshot reader that reads it.
struct RowidRange {
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  std::uint64_t index = 0;
  bool operator==(const RowidRange&) const = default;
};

// Invariants: columns and ranges are never empty; with an alias every range
// is bounded, without one there is exactly one unbounded range.
struct TablePlan {
  std::string table;  // as the schema stores it
  std::vector<ScanColumn> columns;
  std::vector<RowidRange> ranges;
  std::optional<std::string> rowid_alias;
};

// `"` + text with every `"` doubled + `"`.
std::string quote_identifier(std::string_view text);

std::expected<TablePlan, DuckDbError> table_plan(const runtime::AnalyticalReadSnapshot& snapshot,
                                                 std::string_view name);

// Up to `requested` ranges of equal width (differing by at most one) tiling
// [min, max]; refused when min > max or nothing is requested.
std::expected<std::vector<RowidRange>, DuckDbError> split_rowid_span(std::int64_t min,
                                                                     std::int64_t max,
                                                                     std::uint64_t requested);

// One unbounded range without an alias or for an empty table; else the
// span between the lowest and highest rowid split over the snapshot's
// readers.
std::expected<std::vector<RowidRange>, DuckDbError> partition_table(
    const runtime::AnalyticalReadSnapshot& snapshot, std::string_view table,
    const std::optional<std::string>& alias);

// The single integer `sql` yields on reader 0, none for no row.
std::expected<std::optional<std::int64_t>, DuckDbError> rowid_edge(
    const runtime::AnalyticalReadSnapshot& snapshot, std::string sql);

}  // namespace tessoradb::analytics
