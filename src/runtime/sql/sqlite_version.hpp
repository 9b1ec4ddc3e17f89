// The SQLite we compile in, and a check that it is the one we run against.
#pragma once

namespace tessoradb::runtime {

// SQLite 3.53.2, from our own build of the amalgamation.
inline constexpr int kSqliteVersionNumber = 3053002;

// The version number of the SQLite linked into this library at run time.
int linked_sqlite_version_number() noexcept;

}  // namespace tessoradb::runtime
