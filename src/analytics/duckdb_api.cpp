/*
 * Turns a DuckDB shared library into a complete table of function pointers, and copies strings out
 * of engine vectors. The name list and the resolver both expand TDB_DUCKDB_FUNCTIONS, which keeps
 * names and slots in the same order.
 */
#include "analytics/duckdb_api.hpp"

#include <cstring>
#include <utility>

namespace tessoradb::analytics {

const std::vector<const char*>& Api::function_names() {
#define TDB_DUCKDB_NAME(name, ...) #name,
  static const std::vector<const char*> names{TDB_DUCKDB_FUNCTIONS(TDB_DUCKDB_NAME)};
#undef TDB_DUCKDB_NAME
  return names;
}

std::expected<std::shared_ptr<const Api>, DuckDbError> Api::load(const std::string& path) {
  auto library = runtime::platform::SharedLibrary::open(path);
  if (!library) return std::unexpected(errors::library_not_loaded(path, library.error()));

  // On a missing name the library goes with `library` as this returns.
  Functions functions;
// Expands to one lookup per function; the first null address returns from load, so a partly filled
// table never reaches an Api.
#define TDB_DUCKDB_RESOLVE(name, ...)                                          \
  if (void* address = library->symbol(#name); address != nullptr) {           \
    functions.name = reinterpret_cast<decltype(functions.name)>(address);     \
  } else {                                                                     \
    return std::unexpected(errors::missing_symbol(#name));                     \
  }
  TDB_DUCKDB_FUNCTIONS(TDB_DUCKDB_RESOLVE)
#undef TDB_DUCKDB_RESOLVE

  return std::shared_ptr<const Api>(new Api(functions, std::move(*library)));
}

// Neither `index` nor the row's validity is checked here; the caller must have done both.
std::expected<std::string, DuckDbError> read_string(
    std::add_pointer_t<std::uint32_t(duckdb::duckdb_string_t)> length_of,
    std::add_pointer_t<const char*(duckdb::duckdb_string_t*)> data_of,
    const duckdb::duckdb_string_t* strings, duckdb::idx_t index) {
  // The engine's functions take the record by value or by mutable address;
  // copies keep the vector itself out of their reach.
  duckdb::duckdb_string_t for_length = strings[index];
  const std::uint32_t length = length_of(for_length);
  // Tested before the data pointer, so an empty string with null data is no error.
  if (length == 0) return std::string();
  duckdb::duckdb_string_t for_data = strings[index];
  // A short string's bytes lie inside the record, so `data` may point into `for_data`, which must
  // live until the copy below.
  const char* data = data_of(&for_data);
  if (data == nullptr) return std::unexpected(errors::string_without_data());
  return std::string(data, length);
}

}  // namespace tessoradb::analytics
