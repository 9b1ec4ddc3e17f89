/*
 * Connects DuckDB to the session's tables through one table function and one replacement scan. An
 * unresolved table name is rewritten into a call of the scan function with that name as its
 * argument. The bind callback then turns the argument into a table plan, declares its columns to
 * DuckDB and leaves the plan behind as bind data. Registration publishes the library's entry
 * functions before DuckDB gets any callback, because the bind callback loads them first to reach
 * its context and to report errors.
 */
#include "analytics/scanner.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "analytics/duckdb_text.hpp"
#include "analytics/scanner_callbacks.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::analytics {

using namespace duckdb;

namespace scanner_internal {
namespace {

// Written by every registration, read by every callback; a registration
// writes the pointers of the one active library.
struct PublishedEntries {
  std::atomic<decltype(Entries::bind_get_extra_info)> bind_get_extra_info{nullptr};
  std::atomic<decltype(Entries::bind_set_error)> bind_set_error{nullptr};
  std::atomic<decltype(Entries::init_get_bind_data)> init_get_bind_data{nullptr};
  std::atomic<decltype(Entries::init_set_error)> init_set_error{nullptr};
  std::atomic<decltype(Entries::function_get_init_data)> function_get_init_data{nullptr};
  std::atomic<decltype(Entries::function_set_error)> function_set_error{nullptr};
};
PublishedEntries published;

// Stays set until another value is stored, so every later callback of the chosen kind throws, not
// just the next one.
std::atomic<testing_hooks::CallbackFault> injected_fault{testing_hooks::CallbackFault::None};

}  // namespace

void publish_entries(const Api& api) noexcept {
  const auto& f = api.functions();
  // Each release store pairs with an acquire load in `entries`. The six pointers are stored one by
  // one, not as a group, so a matching set depends on one library being active at a time.
  published.bind_get_extra_info.store(f.duckdb_bind_get_extra_info, std::memory_order_release);
  published.bind_set_error.store(f.duckdb_bind_set_error, std::memory_order_release);
  published.init_get_bind_data.store(f.duckdb_init_get_bind_data, std::memory_order_release);
  published.init_set_error.store(f.duckdb_init_set_error, std::memory_order_release);
  published.function_get_init_data.store(f.duckdb_function_get_init_data,
                                         std::memory_order_release);
  published.function_set_error.store(f.duckdb_function_set_error, std::memory_order_release);
}

Entries entries() noexcept {
  // The braces fill `Entries` by position, so this order has to follow the order of its fields.
  return Entries{published.bind_get_extra_info.load(std::memory_order_acquire),
                 published.bind_set_error.load(std::memory_order_acquire),
                 published.init_get_bind_data.load(std::memory_order_acquire),
                 published.init_set_error.load(std::memory_order_acquire),
                 published.function_get_init_data.load(std::memory_order_acquire),
                 published.function_set_error.load(std::memory_order_acquire)};
}

// DuckDB calls this with the pointer that `bind_scan` released, so the cast must name that same
// type. It frees the plan and one reference to the context; the query is held weakly and is not
// affected.
void drop_bind_data(void* data) {
  delete static_cast<BindData*>(data);
}

// Has to be called inside the body given to `callback_result`; anywhere else the exception would
// unwind into DuckDB's C frames.
void maybe_inject(testing_hooks::CallbackFault kind) {
  if (injected_fault.load(std::memory_order_acquire) == kind) {
    throw std::runtime_error("injected callback fault");
  }
}

namespace {

std::expected<void, DuckDbError> bind_scan(duckdb_bind_info info, void* extra_pointer) {
  maybe_inject(testing_hooks::CallbackFault::Bind);
  if (extra_pointer == nullptr) return std::unexpected(errors::scanner_context_unavailable());
  // Copies the shared pointer instead of borrowing it, so the context and its function table
  // outlive this call whatever happens to DuckDB's own reference.
  const std::shared_ptr<ScannerExtra> extra =
      *static_cast<std::shared_ptr<ScannerExtra>*>(extra_pointer);
  const auto& f = extra->api()->functions();
  if (f.duckdb_bind_get_parameter_count(info) != 1) {
    return std::unexpected(DuckDbError("tessoradb_scan requires exactly one table-name argument"));
  }
  duckdb_value parameter = f.duckdb_bind_get_parameter(info, 0);
  if (parameter == nullptr)
    return std::unexpected(DuckDbError("DuckDB scanner table name is null"));
  char* text = f.duckdb_get_varchar(parameter);
  // The value belongs to the caller once fetched. Destroying it before `text` is checked releases
  // it on the failing path too.
  f.duckdb_destroy_value(&parameter);
  if (text == nullptr)
    return std::unexpected(DuckDbError("DuckDB scanner table name is not a string"));
  auto name = c_string(text, "DuckDB scanner table name");
  // Freed before `name` is checked, for the same reason: an early return must not leak DuckDB's
  // string.
  f.duckdb_free(text);
  if (!name) return std::unexpected(std::move(name.error()));

  // A bind outside a running query fails here. The local reference also keeps the snapshot open
  // while `table_plan` reads the schema through it.
  auto query = extra->query();
  if (!query) return std::unexpected(std::move(query.error()));
  auto plan = table_plan(*(*query)->snapshot, *name);
  if (!plan) return std::unexpected(std::move(plan.error()));

  for (const auto& column : plan->columns) {
    // DuckDB takes the name as a C string, which ends at the first NUL: a column stored as "a",
    // NUL, "b" would appear as "a" and could collide with another column.
    if (column.name.find('\0') != std::string::npos) {
      return std::unexpected(DuckDbError("SQLite column name contains an interior NUL byte"));
    }
    duckdb_logical_type type = f.duckdb_create_logical_type(duckdb_type_of(column.kind));
    if (type == nullptr) {
      return std::unexpected(DuckDbError(runtime::format_message(
          "DuckDB could not create the type for tessoradb column {}", column.name)));
    }
    // Columns are added in plan order, so the column index DuckDB uses later is the position in
    // `plan->columns`. Skipping or reordering one here would break that match.
    f.duckdb_bind_add_result_column(info, column.name.c_str(), type);
    f.duckdb_destroy_logical_type(&type);
  }
  // The plan is moved only now, after the loop has finished reading its columns. The query goes in
  // as a weak pointer, so bind data that outlives the query does not hold its snapshot open.
  auto data = std::make_unique<BindData>(BindData{std::move(*plan), extra, *query});
  // `release` hands ownership to DuckDB, which frees the data through `drop_bind_data`.
  f.duckdb_bind_set_bind_data(info, data.release(), drop_bind_data);
  return {};
}

// The entries are loaded before anything else because the error setter must be at hand even when
// the context pointer is null.
void scanner_bind_callback(duckdb_bind_info info) {
  const Entries entry = entries();
  void* extra_pointer = entry.bind_get_extra_info(info);
  if (auto failure = callback_result([&] { return bind_scan(info, extra_pointer); })) {
    entry.bind_set_error(info, error_message(failure->message()).c_str());
  }
}

}  // namespace
}  // namespace scanner_internal

using scanner_internal::callback_result;

// DuckDB stores only a `void*`, so the shared pointer itself goes on the heap. Each call makes a
// separate reference that needs exactly one `drop_scanner_extra`.
void* new_scanner_extra_reference(const std::shared_ptr<ScannerExtra>& extra) {
  return new std::shared_ptr<ScannerExtra>(extra);
}

void drop_scanner_extra(void* data) {
  delete static_cast<std::shared_ptr<ScannerExtra>*>(data);
}

// Turns a query on `orders` into `tessoradb_scan('orders')`. It does not check that the table
// exists; an unknown name fails later, when the bind plans it.
void replacement_scan_callback(duckdb_replacement_scan_info info, const char* table_name,
                               void* data) {
  // Without its context the callback has no table to report through; DuckDB
  // registers the context with the callback, so it is never missing.
  if (data == nullptr) return;
  const std::shared_ptr<ScannerExtra> extra = *static_cast<std::shared_ptr<ScannerExtra>*>(data);
  const auto& f = extra->api()->functions();
  auto failure = callback_result([&]() -> std::expected<void, DuckDbError> {
    scanner_internal::maybe_inject(testing_hooks::CallbackFault::Replacement);
    if (table_name == nullptr) {
      return std::unexpected(DuckDbError("DuckDB replacement scan supplied a null table name"));
    }
    // The parameter is created before the replacement is named, so a failed allocation leaves
    // `info` without a half-made call.
    duckdb_value name = f.duckdb_create_varchar_length(table_name, std::strlen(table_name));
    if (name == nullptr) {
      return std::unexpected(
          DuckDbError("DuckDB could not allocate a tessoradb table-name parameter"));
    }
    f.duckdb_replacement_scan_set_function_name(info, kScanFunctionName);
    f.duckdb_replacement_scan_add_parameter(info, name);
    f.duckdb_destroy_value(&name);
    return {};
  });
  if (failure) f.duckdb_replacement_scan_set_error(info, error_message(failure->message()).c_str());
}

std::expected<void, DuckDbError> register_scanner(const std::shared_ptr<const Api>& api,
                                                  duckdb_connection connection,
                                                  const std::shared_ptr<ScannerExtra>& extra) {
  const auto& f = api->functions();
  // Must come before the function is registered: from then on DuckDB may run a bind, which calls
  // through these pointers.
  scanner_internal::publish_entries(*api);
  duckdb_table_function function = f.duckdb_create_table_function();
  if (function == nullptr)
    return std::unexpected(DuckDbError("DuckDB could not create the tessoradb scanner"));
  // Destroys the local handle on every return, success included, since DuckDB keeps its own copy
  // of a registered function.
  struct FunctionGuard {
    const Api::Functions& f;
    duckdb_table_function& function;
    ~FunctionGuard() { f.duckdb_destroy_table_function(&function); }
  } guard{f, function};

  f.duckdb_table_function_set_name(function, kScanFunctionName);
  // 17 is the id that `duckdb_type_of` gives for Varchar; the one parameter is the table name that
  // `bind_scan` reads at index 0.
  duckdb_logical_type varchar = f.duckdb_create_logical_type(17);
  if (varchar == nullptr) {
    return std::unexpected(
        DuckDbError("DuckDB could not create the tessoradb scanner parameter type"));
  }
  f.duckdb_table_function_add_parameter(function, varchar);
  f.duckdb_destroy_logical_type(&varchar);
  f.duckdb_table_function_set_extra_info(function, new_scanner_extra_reference(extra),
                                         drop_scanner_extra);
  f.duckdb_table_function_set_bind(function, scanner_internal::scanner_bind_callback);
  f.duckdb_table_function_set_init(function, scanner_internal::scanner_init_callback);
  f.duckdb_table_function_set_function(function, scanner_internal::scanner_function_callback);
  // With pushdown on, DuckDB asks only for the columns a query uses, and the output vectors follow
  // that projection instead of the order declared at bind.
  f.duckdb_table_function_supports_projection_pushdown(function, true);
  if (f.duckdb_register_table_function(connection, function) != DuckDBSuccess) {
    return std::unexpected(DuckDbError("DuckDB rejected tessoradb's analytical table function"));
  }
  return {};
}

namespace testing_hooks {
void inject_callback_fault(CallbackFault fault) noexcept {
  scanner_internal::injected_fault.store(fault, std::memory_order_release);
}
}  // namespace testing_hooks

}  // namespace tessoradb::analytics
