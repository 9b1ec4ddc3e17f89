#include "runtime/capture/sqlite_library.hpp"

#include <sqlite3.h>

namespace tessoradb::runtime {

Result<void> initialize_sqlite_library() {
  static const int kInitialized = sqlite3_initialize();
  if (kInitialized == SQLITE_OK) return {};
  return fail(ErrorKind::InternalFailure, "initialize SQLite failed with SQLite code {}",
              kInitialized);
}

}  // namespace tessoradb::runtime
