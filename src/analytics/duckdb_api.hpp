// The table of DuckDB C functions the bridge calls. DuckDB is never linked:
// its library is loaded at run time and every function is resolved by its
// exported name, so the types below are declared here, by hand, with the
// layouts of DuckDB's published C interface (checked by the static_asserts
// at the end). A table exists only whole, never changes after loading, and
// owns the loaded library: the last reference to it unloads the library.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "analytics/analytics_errors.hpp"
#include "runtime/platform/shared_library.hpp"

namespace tessoradb::analytics {

// The C interface's own names, so that each declaration below reads as the
// published one.
namespace duckdb {

using idx_t = std::uint64_t;
// C enumerations: int-sized on every platform we build for.
using duckdb_state = std::int32_t;
using duckdb_type = std::int32_t;
using duckdb_statement_type = std::int32_t;

inline constexpr duckdb_state DuckDBSuccess = 0;
inline constexpr duckdb_state DuckDBError = 1;

// Opaque handles: pointers to one-pointer records the bridge never opens.
struct OpaqueHandle {
  void* internal_ptr;
};
using duckdb_database = OpaqueHandle*;
using duckdb_connection = OpaqueHandle*;
using duckdb_config = OpaqueHandle*;
using duckdb_prepared_statement = OpaqueHandle*;
using duckdb_data_chunk = OpaqueHandle*;
using duckdb_vector = OpaqueHandle*;
using duckdb_logical_type = OpaqueHandle*;
using duckdb_table_function = OpaqueHandle*;
using duckdb_bind_info = OpaqueHandle*;
using duckdb_init_info = OpaqueHandle*;
using duckdb_function_info = OpaqueHandle*;
using duckdb_value = OpaqueHandle*;
using duckdb_replacement_scan_info = OpaqueHandle*;

// A query result, passed by address except to duckdb_fetch_chunk, which takes
// it by value: its size is part of the calling convention.
struct duckdb_result {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};

// One string of a VARCHAR or BLOB vector: short strings inline, long ones by
// pointer. Read only through duckdb_string_t_length and duckdb_string_t_data.
struct duckdb_string_t {
  struct Pointer {
    std::uint32_t length;
    char prefix[4];
    char* ptr;
  };
  struct Inlined {
    std::uint32_t length;
    char inlined[12];
  };
  union {
    Pointer pointer;
    Inlined inlined;
  } value;
};

struct duckdb_date {
  std::int32_t days;
};
struct duckdb_timestamp {
  std::int64_t micros;
};
struct duckdb_hugeint {
  std::uint64_t lower;
  std::int64_t upper;
};
struct duckdb_uhugeint {
  std::uint64_t lower;
  std::uint64_t upper;
};

using duckdb_delete_callback_t = void (*)(void* data);
using duckdb_table_function_bind_t = void (*)(duckdb_bind_info info);
using duckdb_table_function_init_t = void (*)(duckdb_init_info info);
using duckdb_table_function_t = void (*)(duckdb_function_info info, duckdb_data_chunk output);
using duckdb_replacement_callback_t = void (*)(duckdb_replacement_scan_info info,
                                               const char* table_name, void* data);

}  // namespace duckdb

// X(name, C function type), in slot order. The order is the order of
// resolution, so a library lacking several names is reported by the first.
#define TDB_DUCKDB_FUNCTIONS(X)                                                                  \
  X(duckdb_library_version, const char*())                                                      \
  X(duckdb_create_config, duckdb_state(duckdb_config*))                                         \
  X(duckdb_set_config, duckdb_state(duckdb_config, const char*, const char*))                   \
  X(duckdb_open_ext, duckdb_state(const char*, duckdb_database*, duckdb_config, char**))        \
  X(duckdb_destroy_config, void(duckdb_config*))                                                \
  X(duckdb_close, void(duckdb_database*))                                                       \
  X(duckdb_connect, duckdb_state(duckdb_database, duckdb_connection*))                          \
  X(duckdb_disconnect, void(duckdb_connection*))                                                \
  X(duckdb_query, duckdb_state(duckdb_connection, const char*, duckdb_result*))                 \
  X(duckdb_prepare, duckdb_state(duckdb_connection, const char*, duckdb_prepared_statement*))   \
  X(duckdb_destroy_prepare, void(duckdb_prepared_statement*))                                   \
  X(duckdb_prepare_error, const char*(duckdb_prepared_statement))                               \
  X(duckdb_nparams, idx_t(duckdb_prepared_statement))                                           \
  X(duckdb_prepared_statement_type, duckdb_statement_type(duckdb_prepared_statement))           \
  X(duckdb_bind_parameter_index, duckdb_state(duckdb_prepared_statement, idx_t*, const char*))  \
  X(duckdb_bind_null, duckdb_state(duckdb_prepared_statement, idx_t))                           \
  X(duckdb_bind_int64, duckdb_state(duckdb_prepared_statement, idx_t, std::int64_t))            \
  X(duckdb_bind_double, duckdb_state(duckdb_prepared_statement, idx_t, double))                 \
  X(duckdb_bind_varchar_length,                                                                 \
    duckdb_state(duckdb_prepared_statement, idx_t, const char*, idx_t))                         \
  X(duckdb_bind_blob, duckdb_state(duckdb_prepared_statement, idx_t, const void*, idx_t))       \
  X(duckdb_execute_prepared, duckdb_state(duckdb_prepared_statement, duckdb_result*))           \
  X(duckdb_destroy_result, void(duckdb_result*))                                                \
  X(duckdb_result_error, const char*(duckdb_result*))                                           \
  X(duckdb_column_count, idx_t(duckdb_result*))                                                 \
  X(duckdb_column_name, const char*(duckdb_result*, idx_t))                                     \
  X(duckdb_column_type, duckdb_type(duckdb_result*, idx_t))                                     \
  X(duckdb_fetch_chunk, duckdb_data_chunk(duckdb_result))                                       \
  X(duckdb_destroy_data_chunk, void(duckdb_data_chunk*))                                        \
  X(duckdb_data_chunk_get_size, idx_t(duckdb_data_chunk))                                       \
  X(duckdb_data_chunk_get_column_count, idx_t(duckdb_data_chunk))                               \
  X(duckdb_data_chunk_get_vector, duckdb_vector(duckdb_data_chunk, idx_t))                      \
  X(duckdb_data_chunk_set_size, void(duckdb_data_chunk, idx_t))                                 \
  X(duckdb_vector_get_data, void*(duckdb_vector))                                               \
  X(duckdb_vector_get_validity, std::uint64_t*(duckdb_vector))                                  \
  X(duckdb_vector_ensure_validity_writable, void(duckdb_vector))                                \
  X(duckdb_validity_row_is_valid, bool(std::uint64_t*, idx_t))                                  \
  X(duckdb_validity_set_row_invalid, void(std::uint64_t*, idx_t))                               \
  X(duckdb_validity_set_row_valid, void(std::uint64_t*, idx_t))                                 \
  X(duckdb_vector_assign_string_element_len, void(duckdb_vector, idx_t, const char*, idx_t))    \
  X(duckdb_vector_size, idx_t())                                                                \
  X(duckdb_string_t_length, std::uint32_t(duckdb_string_t))                                     \
  X(duckdb_string_t_data, const char*(duckdb_string_t*))                                        \
  X(duckdb_create_logical_type, duckdb_logical_type(duckdb_type))                               \
  X(duckdb_destroy_logical_type, void(duckdb_logical_type*))                                    \
  X(duckdb_create_table_function, duckdb_table_function())                                      \
  X(duckdb_destroy_table_function, void(duckdb_table_function*))                                \
  X(duckdb_table_function_set_name, void(duckdb_table_function, const char*))                   \
  X(duckdb_table_function_add_parameter, void(duckdb_table_function, duckdb_logical_type))      \
  X(duckdb_table_function_set_extra_info,                                                       \
    void(duckdb_table_function, void*, duckdb_delete_callback_t))                               \
  X(duckdb_table_function_set_bind, void(duckdb_table_function, duckdb_table_function_bind_t))  \
  X(duckdb_table_function_set_init, void(duckdb_table_function, duckdb_table_function_init_t))  \
  X(duckdb_table_function_set_function, void(duckdb_table_function, duckdb_table_function_t))   \
  X(duckdb_table_function_supports_projection_pushdown, void(duckdb_table_function, bool))      \
  X(duckdb_register_table_function, duckdb_state(duckdb_connection, duckdb_table_function))     \
  X(duckdb_bind_get_extra_info, void*(duckdb_bind_info))                                        \
  X(duckdb_bind_get_parameter_count, idx_t(duckdb_bind_info))                                   \
  X(duckdb_bind_get_parameter, duckdb_value(duckdb_bind_info, idx_t))                           \
  X(duckdb_bind_add_result_column, void(duckdb_bind_info, const char*, duckdb_logical_type))    \
  X(duckdb_bind_set_bind_data, void(duckdb_bind_info, void*, duckdb_delete_callback_t))         \
  X(duckdb_bind_set_error, void(duckdb_bind_info, const char*))                                 \
  X(duckdb_init_get_bind_data, void*(duckdb_init_info))                                         \
  X(duckdb_init_set_init_data, void(duckdb_init_info, void*, duckdb_delete_callback_t))         \
  X(duckdb_init_get_column_count, idx_t(duckdb_init_info))                                      \
  X(duckdb_init_get_column_index, idx_t(duckdb_init_info, idx_t))                               \
  X(duckdb_init_set_max_threads, void(duckdb_init_info, idx_t))                                 \
  X(duckdb_init_set_error, void(duckdb_init_info, const char*))                                 \
  X(duckdb_function_get_init_data, void*(duckdb_function_info))                                 \
  X(duckdb_function_set_error, void(duckdb_function_info, const char*))                         \
  X(duckdb_destroy_value, void(duckdb_value*))                                                  \
  X(duckdb_create_varchar_length, duckdb_value(const char*, idx_t))                             \
  X(duckdb_create_double, duckdb_value(double))                                                 \
  X(duckdb_create_date, duckdb_value(duckdb_date))                                              \
  X(duckdb_create_timestamp, duckdb_value(duckdb_timestamp))                                    \
  X(duckdb_get_int64, std::int64_t(duckdb_value))                                               \
  X(duckdb_get_date, duckdb_date(duckdb_value))                                                 \
  X(duckdb_get_timestamp, duckdb_timestamp(duckdb_value))                                       \
  X(duckdb_get_value_type, duckdb_logical_type(duckdb_value))                                   \
  X(duckdb_get_type_id, duckdb_type(duckdb_logical_type))                                       \
  X(duckdb_get_varchar, char*(duckdb_value))                                                    \
  X(duckdb_free, void(void*))                                                                   \
  X(duckdb_add_replacement_scan,                                                                \
    void(duckdb_database, duckdb_replacement_callback_t, void*, duckdb_delete_callback_t))      \
  X(duckdb_replacement_scan_set_function_name, void(duckdb_replacement_scan_info, const char*)) \
  X(duckdb_replacement_scan_add_parameter, void(duckdb_replacement_scan_info, duckdb_value))    \
  X(duckdb_replacement_scan_set_error, void(duckdb_replacement_scan_info, const char*))

// Every function the bridge calls, one slot each, in slot order.
namespace duckdb {
#define TDB_DUCKDB_DECLARE_SLOT(name, ...) std::add_pointer_t<__VA_ARGS__> name = nullptr;
struct Functions {
  TDB_DUCKDB_FUNCTIONS(TDB_DUCKDB_DECLARE_SLOT)
};
#undef TDB_DUCKDB_DECLARE_SLOT
}  // namespace duckdb

class Api {
 public:
  using Functions = duckdb::Functions;

  // The number of functions in the table.
  static constexpr std::size_t kFunctionCount = 84;
  // Their exported names, in slot order.
  static const std::vector<const char*>& function_names();

  // Loads the library at `path` (given to the dynamic loader as it stands)
  // and resolves every function. Fails with the loader's refusal or with the
  // first name in slot order that the library lacks; no library stays
  // loaded by a failed call.
  static std::expected<std::shared_ptr<const Api>, DuckDbError> load(const std::string& path);

  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const Functions& functions() const noexcept { return functions_; }
  const Functions* operator->() const noexcept { return &functions_; }

 private:
  Api(Functions functions, runtime::platform::SharedLibrary library)
      : functions_(functions), library_(std::move(library)) {}

  Functions functions_;
  // Closed last, when the table goes: nothing can call through it then.
  runtime::platform::SharedLibrary library_;
};

// Copies element `index` of a vector of duckdb_string_t values out of the
// engine. The bytes are not checked as UTF-8: callers that need text do.
std::expected<std::string, DuckDbError> read_string(
    std::add_pointer_t<std::uint32_t(duckdb::duckdb_string_t)> length_of,
    std::add_pointer_t<const char*(duckdb::duckdb_string_t*)> data_of,
    const duckdb::duckdb_string_t* strings, duckdb::idx_t index);

static_assert(sizeof(duckdb::idx_t) == 8);
static_assert(sizeof(duckdb::duckdb_result) == 48);
static_assert(sizeof(duckdb::duckdb_string_t) == 16 && alignof(duckdb::duckdb_string_t) == 8);
static_assert(sizeof(duckdb::duckdb_date) == 4);
static_assert(sizeof(duckdb::duckdb_timestamp) == 8);
static_assert(sizeof(duckdb::duckdb_hugeint) == 16 && alignof(duckdb::duckdb_hugeint) == 8);
static_assert(sizeof(duckdb::duckdb_uhugeint) == 16);
static_assert(sizeof(duckdb::OpaqueHandle) == sizeof(void*));
static_assert(sizeof(Api::Functions) == Api::kFunctionCount * sizeof(void (*)()),
              "one slot per function, nothing else");

}  // namespace tessoradb::analytics
