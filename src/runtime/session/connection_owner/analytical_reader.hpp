// What an analytical reader does on its own connection-owner thread: pin a
// read transaction, answer read-only statements and row cursors inside it,
// and reset to a clean connection for the pool. A reader is an ordinary
// capture-backed connection of the session opened read-only; every
// statement it runs goes through captured execution and is taken back out
// of the recipe at once, so the bracket the pinning BEGIN opened never holds
// a statement and ends without a commit.
//
// While SQLite works, the capture VFS may record a failure of its own (a
// page it could not read); each operation clears that slot before calling
// SQLite and takes it after, and a recorded failure is reported in place of
// SQLite's and of every later check.
//
// Every function runs on the reader's owner thread, as the body of one job.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

// Rows one batch may carry.
inline constexpr std::uint64_t kAnalyticalBatchRowLimit = 65'536;
// The page cache of each analytical reader, in KiB: with the usual four
// readers a session keeps at most 64 MiB of pages for its analytics.
inline constexpr std::uint32_t kAnalyticalReaderCacheKib = 16 * 1024;

struct AnalyticalReadBatch {
  std::vector<SqliteRow> rows;
  // The statement reached its end during this read; the cursor is gone. A
  // batch of exactly the requested size is never exhausted: the next read
  // sees the end, with no rows.
  bool exhausted = false;
};

// What a batch read into a sink produced: the rows the sink took, and
// whether the statement ended (as `AnalyticalReadBatch::exhausted`).
struct AnalyticalReadFill {
  std::uint64_t rows = 0;
  bool exhausted = false;
};

namespace analytical_reader {

// contract_violation unless 1 <= max_rows <= kAnalyticalBatchRowLimit.
Result<void> check_batch_size(std::uint64_t max_rows);

// The pin: "BEGIN" through captured execution, taken back out of the
// recipe, then a schema count that makes SQLite take its read snapshot.
// Refused on a connection that is not a reader, or not quiescent.
Result<void> pin(SqliteSessionState& state);
// Closes every cursor, rolls the pinned transaction and its bracket back,
// empties the VFS slot and checks the connection is quiescent: all four run,
// the first failure is returned.
Result<void> reset(SqliteSessionState& state);
// The reader is still inside its pinned transaction and bracket.
Result<void> require_pinned(SqliteSessionState& state);

// One read-only statement, all its rows. Refused while cursors are open, for
// transaction statements and for statements SQLite would not call
// read-only, before anything runs.
Result<SqliteRows> execute(SqliteSessionState& state, std::string_view sql,
                           const SqliteBindings& bindings);
// A cursor over one read-only statement: its id. The same refusals, and at
// most AnalyticalCursors::kLimit open at once.
Result<std::uint64_t> open_cursor(SqliteSessionState& state, std::string_view sql,
                                  SqliteBindings bindings);
// Up to `max_rows` rows of cursor `id`. The cursor stays only after a
// successful batch that did not reach the end; after anything else it is
// gone.
Result<AnalyticalReadBatch> read_batch(SqliteSessionState& state, std::uint64_t id,
                                       std::uint64_t max_rows);
// The same batch handed row by row to `sink` on this thread, with the same
// checks and failures; the rows the sink took count only on success.
Result<AnalyticalReadFill> read_batch_into(SqliteSessionState& state, std::uint64_t id,
                                           std::uint64_t max_rows, SqliteRowSink& sink);
// Finishes cursor `id`; nothing when the reader does not hold it.
Result<void> close_cursor(SqliteSessionState& state, std::uint64_t id);

}  // namespace analytical_reader
}  // namespace tessoradb::runtime
