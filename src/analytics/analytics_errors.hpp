// The one error of the analytical bridge, and the texts of this area, made in
// one place so that every path reporting one of them uses the same text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "runtime/domain/error.hpp"

namespace tessoradb::analytics {

// A message and whether the caller broke a contract. Only the refusal of a
// statement by admission sets the flag; the runtime interface reports a set
// flag as contract_violation and a clear one as execution_engine_error.
class DuckDbError {
 public:
  explicit DuckDbError(std::string message, bool contract = false)
      : message_(std::move(message)), contract_(contract) {}

  const std::string& message() const noexcept { return message_; }
  bool contract() const noexcept { return contract_; }
  runtime::TessoraDbRuntimeError to_runtime_error() const;

  bool operator==(const DuckDbError&) const = default;

 private:
  std::string message_;
  bool contract_;
};

namespace errors {

// The path could not be made canonical; `system_text` says why.
DuckDbError unresolved_library(std::string_view path, std::string_view system_text);
// The process-wide library registry was left poisoned.
DuckDbError registry_poisoned();
// Another library, `active_path`, is still held by some runtime.
DuckDbError another_library_active(std::string_view active_path);
// The dynamic loader refused `path`; `loader_text` says why.
DuckDbError library_not_loaded(std::string_view path, std::string_view loader_text);
// The library lacks the function `name`.
DuckDbError missing_symbol(std::string_view name);
// A string value whose data pointer is null.
DuckDbError string_without_data();
// Admission refused the statement (contract flag set).
DuckDbError statement_not_admitted();
// A lock of the bridge, named `lock_name`, was left poisoned.
DuckDbError poisoned(std::string_view lock_name);
// The runtime's active-query slot was left poisoned.
DuckDbError active_query_poisoned();
// A scan callback was called without its scanner context.
DuckDbError scanner_context_unavailable();
// An unexpected exception left a DuckDB callback's body; `what` is its text.
DuckDbError callback_panicked(std::string_view what);

// execution_engine_error: the result buffer cannot be written.
runtime::TessoraDbRuntimeError too_many_result_columns();
runtime::TessoraDbRuntimeError column_name_too_long();
runtime::TessoraDbRuntimeError row_width_mismatch();
runtime::TessoraDbRuntimeError value_kind_mismatch();
runtime::TessoraDbRuntimeError result_too_large();

}  // namespace errors
}  // namespace tessoradb::analytics
