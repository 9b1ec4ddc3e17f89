// The one DuckDB library of the process. Every analytical runtime asks for
// its function table here, by the library path it was given; runtimes that
// name the same library share one table and one loaded copy, and a runtime
// naming another library is refused until every holder of the first has let
// it go (the table's last reference unloads it).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"

namespace tessoradb::analytics {

// The name the default library goes by: found by the dynamic loader's search.
inline constexpr const char* kDefaultDuckDbLibrary = "libduckdb.so";

// The path by which a library is loaded and compared: a bare file name (no
// '/') unchanged, so the loader's search applies to it; any other path, the
// empty one included, in its canonical absolute form, which needs the file to
// exist.
std::expected<std::string, DuckDbError> library_identity_path(const std::string& path);

// The table of the library at `path`: the active one when it has the same
// identity path, a newly loaded one when no library is active. Fails when
// another library is active, or when the path cannot be resolved or loaded;
// a failure leaves the active library as it was.
std::expected<std::shared_ptr<const Api>, DuckDbError> acquire_api(const std::string& path);

}  // namespace tessoradb::analytics
