// What a connection does by its storage form, apart from any connection
// state: a statement captured or plain, ending whatever is open without
// committing it, and closing SQLite so that the capture sees the close.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/capture/rollback_vfs.hpp"
#include "runtime/capture/sqlite_capture_vfs.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

// A statement on `connection`: captured when it runs through a capture VFS,
// plain without one; with `encoded`, its rows are encoded into it.
Result<SqliteRows> execute_by_form(SqliteConnection& connection, SqliteCaptureVfs* vfs,
                                   std::string_view sql, const SqliteBindings& bindings,
                                   RowsEncoder* encoded = nullptr);

// Ends whatever `connection` left open without committing it: a SQLite
// transaction is rolled back under the capture; an open capture bracket
// without one is marked rollback-only and ended uncommitted (a closed
// capture refuses both).
// Without a capture VFS a transaction gets a plain ROLLBACK.
Result<void> rollback_active_connection(SqliteConnection& connection, SqliteCaptureVfs* vfs);

// Closes a WAL connection so that SQLite's closing checkpoint writes the
// main file inside a checkpoint bracket: an open transaction is rolled back
// first; an open bracket without a SQLite transaction (an internal failure)
// and an exact-revision capture (read_only_revision) are refused, SQLite
// staying open.
// The bracket commits only when SQLite closed and the VFS recorded nothing.
// First failure: the rollback's, the VFS's, the close's, the bracket end's.
// With `ClosingCheckpoint::Skip` SQLite writes nothing into the main file:
// for a closer that resets the WAL state after every connection is closed.
enum class ClosingCheckpoint : std::uint8_t { Run, Skip };
Result<void> close_wal_sqlite(SqliteConnection& connection, RegisteredWalVfs& vfs,
                              ClosingCheckpoint checkpoint = ClosingCheckpoint::Run);

// Closes a rollback-journal connection: an open transaction is rolled back
// under the capture, an open bracket without one ended uncommitted; SQLite
// closes even when that failed, whose failure then wins over the close's.
Result<void> close_rollback_sqlite(SqliteConnection& connection, RegisteredRollbackVfs& vfs);

}  // namespace tessoradb::runtime
