// What the SQL methods of a session or connection return, and what a
// transaction call takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/integrator/client_values.hpp"

namespace tessoradb::app::integrator {

struct MutationResult {
  SqliteRows rows;
  // Rows the statement changed; 0 when the connection's total did not move.
  std::uint64_t changes = 0;
  // Present when the statement changed rows.
  std::optional<std::int64_t> last_insert_rowid;
};

struct StatementInfo {
  bool readonly = false;
  std::uint32_t parameter_count = 0;

  bool operator==(const StatementInfo&) const = default;
};

struct StatementMetadata {
  bool readonly = false;
  std::uint32_t parameter_count = 0;
  // The statement's result column names, and no rows.
  SqliteRows result_columns;
};

// A statement that invokes a PRAGMA: its name and whether it has an argument.
struct StatementPragma {
  std::string name;
  bool has_argument = false;

  bool operator==(const StatementPragma&) const = default;
};

struct TransactStatement {
  std::string sql;
  Bindings bindings;
};

// At the runtime interface the mode travels as its value + 1.
enum class TransactionMode : std::uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };

}  // namespace tessoradb::app::integrator
