#include "runtime/capture/sqlite_library.hpp"

#include <sqlite3.h>

namespace tessoradb::runtime {
namespace {

int start_sqlite() {
  const int initialized = sqlite3_initialize();
  if (initialized != SQLITE_OK) return initialized;
  // SQLite seeds its random source on the first draw and records the
  // process id there, which every later file open compares without a lock
  // (and records again when it differs): drawn here, before any open, the
  // record is written once and only read afterwards.
  unsigned char seed = 0;
  sqlite3_randomness(1, &seed);
  return SQLITE_OK;
}

}  // namespace

Result<void> initialize_sqlite_library() {
  static const int kStarted = start_sqlite();
  if (kStarted == SQLITE_OK) return {};
  return fail(ErrorKind::InternalFailure, "initialize SQLite failed with SQLite code {}", kStarted);
}

}  // namespace tessoradb::runtime
