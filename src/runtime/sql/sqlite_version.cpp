#include "runtime/sql/sqlite_version.hpp"

#include <sqlite3.h>

// The machine also has an older system SQLite; building against its header
// (or linking its library) would silently change behaviour.
static_assert(SQLITE_VERSION_NUMBER == tessoradb::runtime::kSqliteVersionNumber,
              "built against a SQLite header other than our pinned amalgamation");

namespace tessoradb::runtime {

int linked_sqlite_version_number() noexcept {
  return sqlite3_libversion_number();
}

}  // namespace tessoradb::runtime
