/*
 * Asks the linked SQLite library at run time for its version and build options, so a test binary
 * that picked up another build fails here.
 */
#include "runtime/sql/sqlite_version.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tessoradb::runtime {
namespace {

TEST(SqliteBuild, LinkedLibraryIsThePinnedAmalgamation) {
  EXPECT_EQ(linked_sqlite_version_number(), kSqliteVersionNumber);
}

TEST(SqliteBuild, CompiledWithTheRequiredOptions) {
  // 1 is serialized mode, where threads may share a connection.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  for (const char* option : {"ENABLE_PREUPDATE_HOOK", "OMIT_LOAD_EXTENSION", "OMIT_SHARED_CACHE",
                             "OMIT_UTF16", "DEFAULT_PAGE_SIZE=4096", "MAX_PAGE_SIZE=65536",
                             "MAX_ATTACHED=10", "TEMP_STORE=1", "DEFAULT_MMAP_SIZE=0"}) {
    // A bare name matches whatever its value; NAME=VALUE also needs that value.
    EXPECT_EQ(sqlite3_compileoption_used(option), 1) << option;
  }
  for (const char* option :
       {"OMIT_WAL", "OMIT_AUTHORIZATION", "OMIT_EXPLAIN", "ENABLE_ATOMIC_WRITE",
        "ENABLE_BATCH_ATOMIC_WRITE", "ENABLE_SETLK_TIMEOUT"}) {
    EXPECT_EQ(sqlite3_compileoption_used(option), 0) << option;
  }
}

}  // namespace
}  // namespace tessoradb::runtime
