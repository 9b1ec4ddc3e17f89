/*
 * Runs SQL for a read-only session inside one long SQLite transaction, so that its statements and
 * cursors see the same snapshot. pin must succeed first; execute, open_cursor and the batch reads
 * then confirm through require_pinned that the transaction and its capture bracket are still
 * there, and reset undoes them. New SQL passes two gates before it runs: a check of its text for
 * transaction commands, then a prepare that asks SQLite whether it writes. Cursors live in the
 * session's table under an id and are moved out of it while a batch is read.
 */
#include "runtime/session/connection_owner/analytical_reader.hpp"

#include <optional>
#include <string>
#include <utility>

#include "runtime/domain/local_commit.hpp"
#include "runtime/session/analytical_errors.hpp"
#include "runtime/sql/sql_text.hpp"

namespace tessoradb::runtime::analytical_reader {
namespace {

Result<SqliteCaptureVfs*> capture_vfs(SqliteSessionState& state) {
  SqliteCaptureVfs* vfs = state.storage().capture_vfs();
  if (vfs == nullptr) return std::unexpected(analytical_errors::no_capture_profile());
  return vfs;
}

Result<SqliteConnection*> open_connection(SqliteSessionState& state) {
  SqliteConnection* connection = state.connection();
  if (connection == nullptr) return std::unexpected(analytical_errors::reader_closed());
  return connection;
}

// Needed beside the prepare check because SQLite reports a plain BEGIN, COMMIT or ROLLBACK as
// read-only. Let through, a COMMIT would end the pinned transaction and later reads could see a
// different snapshot.
Result<void> refuse_transaction_statement(std::string_view sql) {
  if (transaction_command(sql) != TransactionCommand::None) {
    return std::unexpected(analytical_errors::read_only_statements_only());
  }
  return {};
}

// Prepares the statement without running it and refuses it unless SQLite
// calls it read-only; a failure the VFS recorded meanwhile comes first.
Result<void> require_read_only_statement(SqliteSessionState& state, std::string_view sql) {
  auto vfs = capture_vfs(state);
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  (*vfs)->clear_error();
  auto connection = open_connection(state);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto described = (*connection)->statement_description(sql, false);
  if (auto recorded = (*vfs)->take_error()) return std::unexpected(std::move(*recorded));
  // The connection's authorizer refuses main-database writes while it
  // prepares: for a reader that is the same refusal as SQLite's verdict.
  if (!described && described.error().kind() == ErrorKind::ReadOnlyRevision) {
    return std::unexpected(analytical_errors::read_only_statements_only());
  }
  if (!described) return std::unexpected(std::move(described.error()));
  if (!described->first.readonly) {
    return std::unexpected(analytical_errors::read_only_statements_only());
  }
  return {};
}

// Takes the statement captured execution just recorded back out of the
// bracket's recipe.
Result<void> unrecord(SqliteSessionState& state, std::string_view sql,
                      const SqliteBindings& bindings) {
  auto vfs = capture_vfs(state);
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  auto params = encode_bindings(bindings);
  if (!params) return std::unexpected(std::move(params.error()));
  return (*vfs)->transaction_capture().unrecord_last(
      Statement{std::string(sql), std::move(*params)});
}

// A captured statement whose recording is taken back at once.
Result<SqliteRows> execute_unrecorded(SqliteSessionState& state, std::string_view sql,
                                      const SqliteBindings& bindings) {
  auto rows = state.execute(sql, bindings);
  if (!rows) return rows;
  // Only a statement that succeeded is taken back. If that fails the rows are dropped, since the
  // recipe may still hold a read that the bracket must not keep.
  if (auto taken = unrecord(state, sql, bindings); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return rows;
}

}  // namespace

Result<void> check_batch_size(std::uint64_t max_rows) {
  if (max_rows == 0 || max_rows > kAnalyticalBatchRowLimit) {
    return std::unexpected(analytical_errors::batch_size_out_of_range(kAnalyticalBatchRowLimit));
  }
  return {};
}

Result<void> require_pinned(SqliteSessionState& state) {
  auto connection = open_connection(state);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto in_transaction = (*connection)->in_transaction();
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  // Both halves matter. SQLite can roll a transaction back by itself after some errors, such as an
  // I/O failure, and could then serve later reads from a newer snapshot; the bracket is tracked
  // apart from SQLite, by the capture.
  if (!*in_transaction || !state.storage().capture_active()) {
    return std::unexpected(analytical_errors::lost_pinned_snapshot());
  }
  return {};
}

Result<void> pin(SqliteSessionState& state) {
  if (!state.read_only()) return std::unexpected(analytical_errors::not_read_only());
  if (auto quiescent = state.require_quiescent(); !quiescent) return quiescent;
  const SqliteBindings none;
  // Calls execute_unrecorded directly because execute would refuse BEGIN as a transaction command.
  if (auto begun = execute_unrecorded(state, "BEGIN", none); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  // Reading the schema makes SQLite take the transaction's snapshot now,
  // while the session is held still, not at the first real read.
  auto counted = execute(state, "SELECT count(*) FROM sqlite_schema", none);
  // execute finishes with require_pinned, so success here also proves that BEGIN left both the
  // transaction and the bracket open. On failure nothing is rolled back here; that is the work of
  // reset.
  if (!counted) return std::unexpected(std::move(counted.error()));
  return {};
}

Result<void> reset(SqliteSessionState& state) {
  if (!state.read_only()) return std::unexpected(analytical_errors::not_read_only());
  std::optional<TessoraDbRuntimeError> first;
  // Keeps the first failure and lets the remaining steps go on, so a cursor that fails to close
  // does not stop the rollback.
  const auto note = [&first](Result<void> step) {
    if (!step && !first) first = std::move(step.error());
  };
  note(state.analytical_cursors().close_all());
  SqliteCaptureVfs* vfs = state.storage().capture_vfs();
  if (SqliteConnection* connection = state.connection()) {
    note(rollback_active_connection(*connection, vfs));
  } else {
    note(std::unexpected(analytical_errors::reader_closed()));
  }
  // Cleared after the rollback, so a failure recorded while rolling back is not charged to the
  // next user of the connection.
  if (vfs != nullptr) {
    vfs->clear_error();
  } else {
    note(std::unexpected(analytical_errors::no_capture_profile()));
  }
  note(state.require_quiescent());
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Result<SqliteRows> execute(SqliteSessionState& state, std::string_view sql,
                           const SqliteBindings& bindings) {
  if (!state.analytical_cursors().empty()) {
    return std::unexpected(analytical_errors::execute_with_open_cursors());
  }
  if (auto refused = refuse_transaction_statement(sql); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto read_only = require_read_only_statement(state, sql); !read_only) {
    return std::unexpected(std::move(read_only.error()));
  }
  auto rows = execute_unrecorded(state, sql, bindings);
  if (!rows) return rows;
  // The rows are complete by now but are handed out only if the pin survived the statement, since
  // otherwise they may come from another snapshot.
  if (auto pinned = require_pinned(state); !pinned) return std::unexpected(std::move(pinned.error()));
  return rows;
}

Result<std::uint64_t> open_cursor(SqliteSessionState& state, std::string_view sql,
                                  SqliteBindings bindings) {
  if (state.analytical_cursors().full()) {
    return std::unexpected(analytical_errors::too_many_cursors(AnalyticalCursors::kLimit));
  }
  if (auto refused = refuse_transaction_statement(sql); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto read_only = require_read_only_statement(state, sql); !read_only) {
    return std::unexpected(std::move(read_only.error()));
  }
  if (auto pinned = require_pinned(state); !pinned) return std::unexpected(std::move(pinned.error()));
  // Both present: checked just above.
  SqliteCaptureVfs* vfs = state.storage().capture_vfs();
  SqliteConnection* connection = state.connection();
  vfs->clear_error();
  auto cursor = connection->open_read_cursor(sql, std::move(bindings));
  if (auto recorded = vfs->take_error()) {
    // SQLite may hand back a cursor although the VFS recorded a failure. It is finished at once,
    // and the result of that is ignored because the recorded failure is the one reported.
    if (cursor) (void)cursor->finish();
    return std::unexpected(std::move(*recorded));
  }
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return state.analytical_cursors().insert(std::move(*cursor));
}

namespace {

// One batch of cursor `id` through `read` (the connection and the cursor to
// the connection's batch result, which tells whether it ended). The cursor
// goes back only when the read fully succeeded and did not end it; any other
// outcome ends it here, on its own thread.
template <class Read>
auto read_cursor(SqliteSessionState& state, std::uint64_t id, std::uint64_t max_rows, Read&& read)
    -> decltype(read(std::declval<SqliteConnection&>(), std::declval<SqliteReadCursor&>())) {
  // This check and the two lookups below return before the cursor is taken, so a refused size, say
  // 0, leaves the cursor in the table under its id.
  if (auto valid = check_batch_size(max_rows); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto vfs = capture_vfs(state);
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  (*vfs)->clear_error();
  auto connection = open_connection(state);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Moved out of the table, so from here on the cursor must be either put back or finished. An id
  // that is not held gives an empty optional.
  std::optional<SqliteReadCursor> cursor = state.analytical_cursors().take(id);
  if (!cursor) return std::unexpected(analytical_errors::cursor_closed());

  auto batch = read(**connection, *cursor);
  std::optional<TessoraDbRuntimeError> recorded = (*vfs)->take_error();
  Result<void> pinned = require_pinned(state);

  // A batch is done only when the end was met. With 200 rows and max_rows 100, two full batches
  // put the cursor back and a third, empty one finishes it.
  if (!recorded && pinned && batch && !batch->done) {
    if (auto back = state.analytical_cursors().put_back(id, std::move(*cursor)); !back) {
      return std::unexpected(std::move(back.error()));
    }
  } else {
    (void)cursor->finish();
  }
  // The recorded failure goes first because it may be the cause of what SQLite reports, then the
  // lost pin; batch itself carries either SQLite's own error or the rows.
  if (recorded) return std::unexpected(std::move(*recorded));
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  return batch;
}

}  // namespace

Result<AnalyticalReadBatch> read_batch(SqliteSessionState& state, std::uint64_t id,
                                       std::uint64_t max_rows) {
  auto read = read_cursor(state, id, max_rows,
                          [max_rows](SqliteConnection& connection, SqliteReadCursor& cursor) {
                            return connection.read_cursor_batch(cursor, max_rows);
                          });
  if (!read) return std::unexpected(std::move(read.error()));
  return AnalyticalReadBatch{std::move(read->rows), read->done};
}

Result<AnalyticalReadFill> read_batch_into(SqliteSessionState& state, std::uint64_t id,
                                           std::uint64_t max_rows, SqliteRowSink& sink) {
  auto read = read_cursor(state, id, max_rows,
                          [max_rows, &sink](SqliteConnection& connection, SqliteReadCursor& cursor) {
                            // Rows reach the sink while the batch is being read, before the pin
                            // and the recorded failure are checked, so on an error it may already
                            // hold rows that do not count.
                            return connection.read_cursor_into(cursor, max_rows, sink);
                          });
  if (!read) return std::unexpected(std::move(read.error()));
  return AnalyticalReadFill{read->rows, read->done};
}

Result<void> close_cursor(SqliteSessionState& state, std::uint64_t id) {
  return state.analytical_cursors().close(id);
}

}  // namespace tessoradb::runtime::analytical_reader
