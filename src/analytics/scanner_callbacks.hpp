// What the scan's callbacks share inside the area: the bind data, the guard
// and the few entry functions a callback calls before it holds a function
// table of its own.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"
#include "analytics/scanner.hpp"
#include "analytics/scanner_extra.hpp"
#include "analytics/table_plan.hpp"

namespace tessoradb::analytics::scanner_internal {

// The functions a callback needs to reach its own context (and to report
// that it has none). DuckDB hands a callback only opaque info handles, and
// the table that reads them lives in the calling library: one library is
// active at a time (loader.hpp), and it is loaded while it calls us, so the
// entries registered with its scanner are the ones to call. Everything else
// goes through the table the context holds.
struct Entries {
  std::add_pointer_t<void*(duckdb::duckdb_bind_info)> bind_get_extra_info;
  std::add_pointer_t<void(duckdb::duckdb_bind_info, const char*)> bind_set_error;
  std::add_pointer_t<void*(duckdb::duckdb_init_info)> init_get_bind_data;
  std::add_pointer_t<void(duckdb::duckdb_init_info, const char*)> init_set_error;
  std::add_pointer_t<void*(duckdb::duckdb_function_info)> function_get_init_data;
  std::add_pointer_t<void(duckdb::duckdb_function_info, const char*)> function_set_error;
};
void publish_entries(const Api& api) noexcept;
Entries entries() noexcept;

// The plan a bind made, the context it was made in and the query it was
// made under (which it does not keep alive).
struct BindData {
  TablePlan plan;
  std::shared_ptr<ScannerExtra> extra;
  std::weak_ptr<QueryState> query;
};
void drop_bind_data(void* data);

// Throws when a test injected a fault into `kind`.
void maybe_inject(testing_hooks::CallbackFault kind);

// Runs `body` (returning std::expected<void, DuckDbError>) and hands back
// its error, or the unexpected exception it threw made into one.
template <class Body>
std::optional<DuckDbError> callback_result(Body&& body) noexcept {
  try {
    try {
      auto outcome = body();
      if (!outcome) return std::move(outcome.error());
      return std::nullopt;
    } catch (const std::exception& failure) {
      return errors::callback_panicked(failure.what());
    } catch (...) {
      return errors::callback_panicked("non-string panic payload");
    }
  } catch (...) {
    // Not even the message could be made.
    return DuckDbError(std::string());
  }
}

// The reading callbacks (scan_reading.cpp).
void scanner_init_callback(duckdb::duckdb_init_info info);
void scanner_function_callback(duckdb::duckdb_function_info info, duckdb::duckdb_data_chunk output);

}  // namespace tessoradb::analytics::scanner_internal
