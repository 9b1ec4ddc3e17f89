// The table function "tessoradb_scan" and the replacement scan that turns
// every table name DuckDB cannot resolve into a call of it, so that plain
// SQL over a table name reads the session's SQLite table of that name.
// Binding plans the table (table_plan.hpp) on the running query's snapshot;
// reading is scan_reading.hpp.
//
// Every callback runs its body in a guard: nothing unwinds into DuckDB, and
// every failure reaches DuckDB through that callback's own error setter,
// which fails the statement. A callback always reports: the function table
// it works with comes from the scanner context, the bind data or the scan
// state, each of which holds it, so no failure is ever dropped on the way.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"
#include "analytics/scanner_extra.hpp"

namespace tessoradb::analytics {

inline constexpr const char* kScanFunctionName = "tessoradb_scan";

// Registers "tessoradb_scan" on `connection`; DuckDB holds a reference to
// `extra` until the function goes with the database.
std::expected<void, DuckDbError> register_scanner(const std::shared_ptr<const Api>& api,
                                                  duckdb::duckdb_connection connection,
                                                  const std::shared_ptr<ScannerExtra>& extra);

// The replacement scan, registered by the runtime with a reference made by
// `new_scanner_extra_reference` as its data and `drop_scanner_extra` to
// release it.
void replacement_scan_callback(duckdb::duckdb_replacement_scan_info info, const char* table_name,
                               void* data);
void* new_scanner_extra_reference(const std::shared_ptr<ScannerExtra>& extra);
void drop_scanner_extra(void* data);

namespace testing_hooks {
// Which callback throws an unexpected exception on its next calls, to show
// that the guard contains it.
enum class CallbackFault : std::uint8_t { None, Replacement, Bind, Init, Function };
void inject_callback_fault(CallbackFault fault) noexcept;
}  // namespace testing_hooks

}  // namespace tessoradb::analytics
