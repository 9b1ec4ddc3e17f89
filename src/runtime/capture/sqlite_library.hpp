// Process-wide start of the SQLite library, before the first VFS lookup,
// registration or open. SQLite initialises itself on first use, but the
// first part of that (its mutex subsystem) is not guarded: two threads
// making their first calls at once write the same configuration unordered.
// The first caller here runs `sqlite3_initialize` once and seeds SQLite's
// random source, whose first seeding is likewise unguarded against file
// opens; concurrent first callers wait for it, and every later call
// answers the kept result.
#pragma once

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// internal_failure when SQLite could not be initialised (kept for the
// process: every later call fails the same way).
Result<void> initialize_sqlite_library();

}  // namespace tessoradb::runtime
