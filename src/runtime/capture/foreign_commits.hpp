// How a connection learns, without a transaction, whether any other
// connection of its database committed since it last asked.
//
// A statement kept prepared outside a transaction is only as current as the
// schema it was compiled against, and another connection's commit may have
// changed that schema. SQLite notices only once the statement starts, by
// aborting and rolling back its fresh transaction, which a capture must
// treat as an observed rollback. So the connection compares this count
// before it runs a kept statement instead.
//
// `sqlite3_file_control(db, "main", kForeignCommitsFileControl, &count)`
// with a `std::uint64_t count`: SQLITE_OK and the number of commits the
// database's other connections captured (including anything that replaced
// the database under them), monotonic over the connection's life; any other
// code when the main file cannot tell (another VFS, another profile).
#pragma once

namespace tessoradb::runtime {

// Far above SQLite's own file-control opcodes.
inline constexpr int kForeignCommitsFileControl = 0x54440001;

}  // namespace tessoradb::runtime
