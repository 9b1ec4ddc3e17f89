// The SQLite configuration a captured session accepts, checked on the
// caller's thread before any thread of the session starts.
#pragma once

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/platform/file_system.hpp"

namespace tessoradb::runtime {

// The configuration a captured session runs under: `config`'s names checked
// (`SqliteConnection::check_names`), then refused with contract_violation when it names a VFS (the
// session registers its own) or names no file (empty, or exactly
// ":memory:"); then the database name made absolute against the current
// directory, links not resolved; storage_unavailable when that fails or
// the result is not UTF-8.
Result<SqliteConfig> captured_session_config(const SqliteConfig& config,
                                             platform::FileSystem& file_system);

}  // namespace tessoradb::runtime
