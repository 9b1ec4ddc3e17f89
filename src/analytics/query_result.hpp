// A materialised analytical result: named, typed columns and rows of values,
// with the counters the table scan gathered while the engine read SQLite.
// Every width of integer arrives as a 128-bit value; dates and timestamps
// arrive as the engine's text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessoradb::analytics {

__extension__ using DuckDbSigned = __int128;
__extension__ using DuckDbUnsigned = unsigned __int128;

enum class DuckDbColumnKind : std::uint8_t {
  Boolean = 0,
  Signed = 1,
  Unsigned = 2,
  Double = 3,
  Text = 4,
  Blob = 5,
};

struct DuckDbNull {
  bool operator==(const DuckDbNull&) const = default;
};

// The alternatives after the null follow DuckDbColumnKind: a non-null value
// of a column of kind k holds alternative k + 1.
using DuckDbValue = std::variant<DuckDbNull, bool, DuckDbSigned, DuckDbUnsigned, double,
                                 std::string, std::vector<std::uint8_t>>;

struct DuckDbColumn {
  std::string name;
  DuckDbColumnKind kind = DuckDbColumnKind::Text;
  bool operator==(const DuckDbColumn&) const = default;
};

struct DuckDbQueryMetrics {
  std::uint64_t scans = 0;
  std::uint64_t partitions = 0;
  std::uint64_t readers = 0;
  std::uint64_t batches = 0;
  std::uint64_t rows = 0;
  std::uint64_t peak = 0;
  bool operator==(const DuckDbQueryMetrics&) const = default;
};

struct DuckDbQueryResult {
  std::vector<DuckDbColumn> columns;
  std::vector<std::vector<DuckDbValue>> rows;
  DuckDbQueryMetrics metrics;
};

}  // namespace tessoradb::analytics
