/*
 * Builds the failures of the analytical bridge in two shapes. Problems with the library, locks,
 * admission and callbacks become DuckDbError values, and to_runtime_error later turns such a value
 * into a runtime error whose kind follows its contract flag. Results that cannot be encoded become
 * runtime errors at once. Nothing here throws on purpose or logs: each function returns the error
 * for its caller to pass on.
 */
#include "analytics/analytics_errors.hpp"

#include "runtime/domain/utf8.hpp"

namespace tessoradb::analytics {

using runtime::ErrorKind;

// Copies the text rather than moving it, so the DuckDbError can still be read or converted again.
runtime::TessoraDbRuntimeError DuckDbError::to_runtime_error() const {
  return {contract_ ? ErrorKind::ContractViolation : ErrorKind::ExecutionEngine, message_};
}

namespace errors {

DuckDbError unresolved_library(std::string_view path, std::string_view system_text) {
  return DuckDbError(
      runtime::format_message("could not resolve DuckDB shared library {}: {}", path, system_text));
}

DuckDbError registry_poisoned() {
  // Passes only the subject: poisoned() adds the ending, giving "DuckDB API registry was
  // poisoned".
  return poisoned("DuckDB API registry");
}

DuckDbError another_library_active(std::string_view active_path) {
  return DuckDbError(
      runtime::format_message("another DuckDB shared library is already active: {}", active_path));
}

DuckDbError library_not_loaded(std::string_view path, std::string_view loader_text) {
  return DuckDbError(
      runtime::format_message("failed to load DuckDB shared library {}: {}", path, loader_text));
}

DuckDbError missing_symbol(std::string_view name) {
  // The name passes through repaired_utf8 before it enters the message; the paths and loader texts
  // above are inserted as given.
  return DuckDbError(runtime::format_message("DuckDB shared library is missing required symbol {}",
                                             runtime::repaired_utf8(std::string(name))));
}

DuckDbError string_without_data() {
  return DuckDbError("DuckDB string contains null data");
}

DuckDbError statement_not_admitted() {
  // The trailing `true` sets the contract flag, so this refusal converts to ContractViolation
  // where the other DuckDbErrors here convert to ExecutionEngine.
  return DuckDbError(
      "query accepts only read-only SQL, and the analytical engine accepts only SELECT and "
      "EXPLAIN; EXPLAIN ANALYZE is refused because it runs the statement it explains",
      true);
}

DuckDbError poisoned(std::string_view lock_name) {
  return DuckDbError(runtime::format_message("{} was poisoned", lock_name));
}

DuckDbError active_query_poisoned() {
  return poisoned("DuckDB active-query state");
}

DuckDbError scanner_context_unavailable() {
  return DuckDbError("DuckDB scanner context is unavailable");
}

DuckDbError callback_panicked(std::string_view what) {
  return DuckDbError(runtime::format_message("tessoradb DuckDB callback panicked: {}", what));
}

// From here on the errors skip DuckDbError: the result encoder returns them directly, so the kind
// is fixed here and no flag is involved.
runtime::TessoraDbRuntimeError too_many_result_columns() {
  return {ErrorKind::ExecutionEngine, "DuckDB result has too many columns"};
}

runtime::TessoraDbRuntimeError column_name_too_long() {
  return {ErrorKind::ExecutionEngine, "DuckDB column name is too long"};
}

runtime::TessoraDbRuntimeError row_width_mismatch() {
  return {ErrorKind::ExecutionEngine, "DuckDB result row does not match its column count"};
}

runtime::TessoraDbRuntimeError value_kind_mismatch() {
  return {ErrorKind::ExecutionEngine, "DuckDB result value does not match its column type"};
}

runtime::TessoraDbRuntimeError result_too_large() {
  return {ErrorKind::ExecutionEngine, "DuckDB result is too large"};
}

}  // namespace errors
}  // namespace tessoradb::analytics
