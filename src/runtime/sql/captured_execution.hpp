// Captured execution: SQL on a session connection, run inside the bracket of
// the connection's transaction capture, so that each statement enters the
// recipe of its transaction with the outcome that tells replay whether and
// how it can be reproduced. Written once over `SqliteCaptureVfs`; every
// operation runs on the connection-owner thread and takes no lock.
//
// The bracket and SQLite's transaction state move together: a statement in
// autocommit mode opens the bracket and, unless it leaves SQLite inside a
// transaction, ends it in the same call, committed when the capture reached
// its durable commit point or the statement succeeded and was not a
// ROLLBACK. Errors are reported in this order: a failure a VFS callback
// recorded during the statement, then the first failure of settling the
// statement, then the statement's own error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/capture/sqlite_capture_vfs.hpp"
#include "runtime/domain/change_summaries.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

// One statement under capture. internal_failure when the bracket's
// activity differs from SQLite's transaction state (nothing recorded or
// run); the refusals of recording; `capture::rollback_only_commit` for a
// COMMIT of a rollback-only bracket, which is then rolled back with the
// bracket ended uncommitted; the statement's own errors. With `encoded`,
// the rows are encoded into it (see `SqliteConnection::execute_observed`).
Result<SqliteRows> execute_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                    std::string_view sql, const SqliteBindings& bindings,
                                    RowsEncoder* encoded = nullptr);

// The two summaries of what a mutation changed (`ChangeSummary`) are each
// read as a query on the connection (`change_summary_sql`), so that a
// transaction's recipe records it exactly as a host's query of the counts
// would be recorded.
// The counts in the one row that query returned; a contract violation for
// any other shape.
Result<ChangeCounts> change_summary_counts(const SqliteRows& rows, ChangeSummary summary);

// Whether `change_summary_captured` may stand in for `execute_captured` of
// the summary's query: either the connection answers the counts
// (`SqliteConnection::answers_change_counts`), the checked bracket is open
// with the transaction, may still commit and has not committed, and no
// prefetch hint is taken from statements; or no bracket is open and the
// connection answers them between transactions
// (`SqliteConnection::answers_change_counts_between_transactions`). Never
// under the legacy replay or a rollback-only mark. Changes nothing.
bool change_counts_answerable(SqliteConnection& connection, SqliteCaptureVfs& vfs);

// `execute_captured` of the summary's query when answerable: the same
// recipe entry and outcome, the same state left on the connection and the
// capture, and SQLite's counts instead of the query's one row. The
// refusals of recording and completing the entry.
Result<ChangeCounts> change_summary_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                             ChangeSummary summary);

// Rolls back whatever transaction the connection holds inside a
// rollback-only bracket (opened if none is), unrecorded, and ends the
// bracket uncommitted once SQLite is in autocommit mode. The VFS's recorded
// failure, then the ROLLBACK's error, then ending the bracket's.
Result<void> rollback_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs);

// BEGIN {mode}, the calls and COMMIT, each through `execute_captured`; a
// failing call or COMMIT is followed by a captured ROLLBACK while SQLite is
// inside a transaction, and its error is returned.
// `sql::transact_in_transaction` inside a transaction.
Result<SqliteRows> transact_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                     std::span<const StatementCall> calls, TransactionMode mode);

// Runs `operation` (which prepares `sql` without executing it) inside the
// bracket, so that the pages SQLite reads and any setting the preparation
// changes are accounted for. A preparation without effect leaves no trace
// in the recipe; an idle bracket is opened and ended within the call. The
// VFS's recorded failure wins over the operation's error.
template <class T>
using MetadataOperation = std::function<Result<T>(SqliteConnection&)>;

Result<bool> statement_readonly_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                         std::string_view sql, const SqliteBindings& bindings);
Result<SqliteStatementInfo> statement_info_captured(SqliteConnection& connection,
                                                    SqliteCaptureVfs& vfs, std::string_view sql);
Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_metadata_captured(
    SqliteConnection& connection, SqliteCaptureVfs& vfs, std::string_view sql);

// The text between double quotes, with \" \\ \t \r \n \0 escaped and every
// other character of the general categories Cc, Cf, Zl and Zp as \u{hex}.
std::string quoted_sql_text(std::string_view text);

}  // namespace tessoradb::runtime
