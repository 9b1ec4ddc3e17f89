// The analytical results the runtime returns as "DQR1" bytes, and their
// strict reader: it accepts exactly what the runtime's encoder writes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/integrator/client_error.hpp"

namespace tessoradb::app::integrator {

// Column kinds in the order of their codes 1 to 6.
enum class DuckDbKind : std::uint8_t {
  Boolean = 1,
  SignedInteger = 2,
  UnsignedInteger = 3,
  Float = 4,
  Text = 5,
  Blob = 6,
};

struct DuckDbColumn {
  std::string name;
  DuckDbKind kind = DuckDbKind::Boolean;

  bool operator==(const DuckDbColumn&) const = default;
};

struct DuckDbBlob {
  std::vector<std::uint8_t> bytes;

  bool operator==(const DuckDbBlob&) const = default;
};

// DuckDB's integers at their full width (HUGEINT and UHUGEINT).
__extension__ using DuckDbSignedInteger = __int128;
__extension__ using DuckDbUnsignedInteger = unsigned __int128;

// One value; std::monostate is SQL NULL.
using DuckDbValue = std::variant<std::monostate, bool, DuckDbSignedInteger, DuckDbUnsignedInteger,
                                 double, std::string, DuckDbBlob>;

struct DuckDbRows {
  std::vector<DuckDbColumn> columns;
  // One value per column in each row.
  std::vector<std::vector<DuckDbValue>> rows;
  // The runtime's query metrics (scans, partitions, readers, batches, rows,
  // peak), copied as reported; zero when the rows were decoded alone.
  std::array<std::uint64_t, 6> metrics{};
};

// Reads a whole "DQR1" buffer. Fails (contract violation) on anything the
// encoder cannot have written: bad magic, unknown kinds or markers, invalid
// UTF-8, a count or length past the end, trailing bytes. Counts are checked
// against the remaining bytes before anything is reserved for them.
Result<DuckDbRows> decode_duckdb_rows(std::span<const std::uint8_t> bytes);

}  // namespace tessoradb::app::integrator
