#include "app/sdk/queries.hpp"

#include <cstdlib>
#include <string>

#include "app/integrator/analytical_runtime.hpp"
#include "app/sdk/analytical_value.hpp"
#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/statement_admission.hpp"
#include "app/sdk/statement_lexer.hpp"

namespace tessoradb::app {
namespace {

constexpr std::string_view kResolveFailurePrefix = "could not resolve DuckDB shared library ";
// The runtime code of the loader's refusals (no such file, not a DuckDB
// library, a missing symbol, another library already active).
constexpr std::int32_t kExecutionEngineCode = 21;
// SQLite's verdict reaches a DuckDB query only for these refusals: the text
// holds more than one statement.
constexpr std::string_view kOneStatementRequired = "execute requires exactly one SQL statement";
constexpr std::string_view kOneStatementAccepted = "execute accepts exactly one SQL statement";

// Whether SQLite's failure to judge a DuckDB query must stop it: everything
// else is SQL SQLite does not speak, which DuckDB may.
bool stops_analytical_query(const integrator::Error& error) {
  if (is_sqlite_busy(error)) return true;
  return error.code == integrator::kContractViolationCode &&
         (error.message == kOneStatementRequired || error.message == kOneStatementAccepted);
}

enum class LibrarySource : std::uint8_t { Options, Environment, Default };

struct AnalyticalLibrary {
  std::string path;
  LibrarySource source;
};

AnalyticalLibrary choose_library(const std::optional<AnalyticalEnginePath>* named) {
  if (named != nullptr && named->has_value()) return {(*named)->resolved, LibrarySource::Options};
  const char* environment = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  if (environment != nullptr && *environment != '\0') {
    return {environment, LibrarySource::Environment};
  }
  return {std::string(kDefaultAnalyticalLibrary), LibrarySource::Default};
}

// The failure to open the analytical runtime as the caller should see it.
// Whatever the source of the path, a library that cannot be loaded is an
// engine that is not there: the caller must install or name another one,
// not correct the SQL. A named path keeps the loader's message, written as
// the caller wrote the path; for the default library the plain fact that no
// engine is installed says it all.
TessoraDBError analytical_open_failure(integrator::Error error, const AnalyticalLibrary& library,
                                       const std::optional<AnalyticalEnginePath>* named) {
  if (is_sqlite_busy(error)) return translate(std::move(error));
  switch (library.source) {
    case LibrarySource::Options: {
      const AnalyticalEnginePath& path = **named;
      const std::string resolved_prefix = std::string(kResolveFailurePrefix) + path.resolved + ":";
      if (error.message.starts_with(resolved_prefix)) {
        error.message = std::string(kResolveFailurePrefix) + path.given + ":" +
                        error.message.substr(resolved_prefix.size());
      }
      [[fallthrough]];
    }
    case LibrarySource::Environment:
      if (error.code != kExecutionEngineCode) return translate(std::move(error));
      return errors::analytical_engine_unavailable(std::move(error.message));
    case LibrarySource::Default: break;
  }
  return errors::analytical_engine_unavailable();
}

Result<Rows> analytical_query(std::string_view sql, const integrator::Bindings& bindings,
                              const QuerySettings& settings) {
  if (settings.analytical_session == nullptr) {
    return std::unexpected(errors::analytical_engine_unavailable());
  }
  const AnalyticalLibrary library = choose_library(settings.analytical_engine);
  auto runtime = settings.analytical_session->open_duckdb(library.path, kAnalyticalReaderCount,
                                                          /*read-only statements only*/ 1);
  if (!runtime) {
    return std::unexpected(
        analytical_open_failure(std::move(runtime.error()), library, settings.analytical_engine));
  }
  auto result = (*runtime)->query_with(sql, bindings);
  // The runtime is this query's alone; closing it cannot change the answer.
  (void)(*runtime)->close();
  if (!result) return std::unexpected(translate(std::move(result.error())));
  if (result->rows.size() > settings.maximum_rows) {
    return std::unexpected(errors::result_limit_exceeded(settings.maximum_rows));
  }
  ColumnNames names;
  names.reserve(result->columns.size());
  for (auto& column : result->columns) names.push_back(std::move(column.name));
  std::vector<std::vector<SqlValue>> rows;
  rows.reserve(result->rows.size());
  for (const auto& source : result->rows) {
    std::vector<SqlValue> values;
    values.reserve(source.size());
    for (const auto& value : source) {
      auto converted = analytical_value(value);
      if (!converted) return std::unexpected(std::move(converted.error()));
      values.push_back(std::move(*converted));
    }
    rows.push_back(std::move(values));
  }
  return Rows(std::move(names), std::move(rows));
}

// Runs a query once it was admitted as one.
Result<Rows> run_admitted_query(SqlOwner& owner, std::string_view sql,
                                const integrator::Bindings& bindings,
                                const QuerySettings& settings) {
  if (settings.engine == QueryEngine::DuckDb) return analytical_query(sql, bindings, settings);

  auto result = owner.read_raw(sql, bindings);
  if (!result) return std::unexpected(translate(std::move(result.error())));
  if (result->rows.size() > settings.maximum_rows) {
    return std::unexpected(errors::result_limit_exceeded(settings.maximum_rows));
  }
  return Rows(std::move(*result));
}

}  // namespace

Result<Rows> query(SqlOwner& owner, std::string_view sql, const integrator::Bindings& bindings,
                   const QuerySettings& settings) {
  // A kept verdict belongs to a statement that is neither transaction
  // control, nor special, nor EXPLAIN: the verdict alone admits it.
  if (auto kept = owner.kept_readonly_verdict(sql)) {
    if (!*kept) return std::unexpected(errors::write_in_query());
    return run_admitted_query(owner, sql, bindings, settings);
  }
  const StatementHead head(sql);
  if (auto refused = reject_transaction_control(head); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  bool readonly = true;
  auto verdict = owner.statement_readonly_raw(sql);
  if (verdict) {
    readonly = *verdict;
  } else if (verdict.error().code == integrator::kReadOnlyRevisionCode) {
    // A session pinned to one revision refuses a write as soon as it is
    // prepared, so its refusal to judge the statement is the verdict.
    readonly = false;
  } else if (settings.engine == QueryEngine::Sqlite || stops_analytical_query(verdict.error())) {
    return std::unexpected(translate(std::move(verdict.error())));
  }
  auto pragma = observe_pragma(owner, sql, head);
  if (!pragma) return std::unexpected(std::move(pragma.error()));
  const bool admitted = !special_mutating_intent(head, *pragma) && (head.explain() || readonly);
  if (!admitted) return std::unexpected(errors::write_in_query());
  return run_admitted_query(owner, sql, bindings, settings);
}

Result<void> admit_execute(SqlOwner& owner, std::string_view sql) {
  auto is_query = statement_is_query(owner, sql);
  if (!is_query) return std::unexpected(std::move(is_query.error()));
  if (*is_query) return std::unexpected(errors::read_in_execute());
  return {};
}

Result<ExecuteResult> run_admitted_execute(SqlOwner& owner, std::string_view sql,
                                           const integrator::Bindings& bindings) {
  auto result = owner.execute_mutation_raw(sql, bindings);
  if (!result) return std::unexpected(translate(std::move(result.error())));
  return ExecuteResult{result->last_insert_rowid, result->changes};
}

Result<ExecuteResult> execute(SqlOwner& owner, std::string_view sql,
                              const integrator::Bindings& bindings) {
  if (auto admitted = admit_execute(owner, sql); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return run_admitted_execute(owner, sql, bindings);
}

}  // namespace tessoradb::app
