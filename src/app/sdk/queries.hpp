// The two SQL entry points every owner of SQL shares: `query` runs read-only
// SQL (through SQLite, or through the DuckDB analytical engine over the
// session's committed state) and `execute` runs one mutating statement.
// Callers hold the owner's operation lock and have settled the owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/integrator/client_values.hpp"
#include "app/integrator/session.hpp"
#include "app/sdk/application_options.hpp"
#include "app/sdk/rows.hpp"
#include "app/sdk/sql_owner.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

enum class QueryEngine : std::uint8_t { Sqlite = 0, DuckDb = 1 };

// The DuckDB library loaded when neither the options nor
// TESSORADB_DUCKDB_LIBRARY name one: left to the loader's search.
inline constexpr std::string_view kDefaultAnalyticalLibrary = "libduckdb.so";

// Each DuckDB query opens its own analytical runtime with this many readers.
inline constexpr std::uint32_t kAnalyticalReaderCount = 4;

// What a query needs besides its owner and its SQL.
struct QuerySettings {
  // More rows than this fail the query with result_limit_exceeded.
  std::uint64_t maximum_rows = 1'000'000;
  QueryEngine engine = QueryEngine::Sqlite;
  // The session DuckDB reads; needed only for the DuckDB engine.
  integrator::Session* analytical_session = nullptr;
  // The DuckDB library the options named, if any.
  const std::optional<AnalyticalEnginePath>* analytical_engine = nullptr;
};

// Admits only read-only SQL (write_in_query otherwise), then runs it. With
// DuckDB, SQL that only DuckDB understands still reaches it: SQLite's
// verdict counts only when it is busy or finds more than one statement.
Result<Rows> query(SqlOwner& owner, std::string_view sql, const integrator::Bindings& bindings,
                   const QuerySettings& settings);

// Admits only mutating SQL (read_in_execute otherwise), then runs it; the
// statement's own result rows are dropped.
Result<ExecuteResult> execute(SqlOwner& owner, std::string_view sql,
                              const integrator::Bindings& bindings);
// `execute` in its two halves: the admission, which may ask the owner and
// fill its cache of verdicts, and the run, which touches nothing of the
// owner's but its connection.
Result<void> admit_execute(SqlOwner& owner, std::string_view sql);
Result<ExecuteResult> run_admitted_execute(SqlOwner& owner, std::string_view sql,
                                           const integrator::Bindings& bindings);

}  // namespace tessoradb::app
