/*
 * Turns a caller's SQLite configuration into one with an absolute path and no VFS, refusing
 * unsuitable input before the file system is asked anything.
 */
#include "runtime/session/session_config.hpp"

#include <string_view>

#include "runtime/domain/utf8.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

Result<SqliteConfig> captured_session_config(const SqliteConfig& config,
                                             platform::FileSystem& file_system) {
  if (auto valid = SqliteConnection::check_names(config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (config.vfs) {
    return fail(ErrorKind::ContractViolation, "captured session owns its SQLite VFS");
  }
  // Exactly SQLite's in-memory name: any other spelling is a file name.
  if (config.path.empty() || config.path == ":memory:") {
    return fail(ErrorKind::ContractViolation,
                "captured session requires a filesystem database name");
  }
  // With the working directory /srv, the name data/app.db becomes /srv/data/app.db.
  auto absolute = file_system.absolute(platform::Path(config.path));
  if (!absolute) {
    return fail(ErrorKind::StorageUnavailable, "resolve local database path: {}",
                absolute.error().message());
  }
  std::string path = absolute->native();
  // Checked on the resolved path, because the directory put before a relative name was not part of
  // what check_names saw.
  if (!is_valid_utf8(path)) {
    return fail(ErrorKind::StorageUnavailable,
                "resolve local database path: the working directory is not UTF-8");
  }
  // Built anew from the path alone; the VFS is already known to be unset here.
  return SqliteConfig{std::move(path), std::nullopt};
}

}  // namespace tessoradb::runtime
