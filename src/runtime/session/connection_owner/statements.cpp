// Statements and managed transactions on a connection, between the two
// checkpoint hooks of the WAL profile.
#include <optional>
#include <utility>

#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sql/sql_text.hpp"

namespace tessoradb::runtime {
namespace {

std::string_view begin_text(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::Deferred: return "BEGIN DEFERRED";
    case TransactionMode::Immediate: return "BEGIN IMMEDIATE";
    case TransactionMode::Exclusive: break;
  }
  return "BEGIN EXCLUSIVE";
}

}  // namespace

template <class Body>
Result<SqliteRows> SqliteSessionState::run_under_policy(std::string_view checkpoint_sql,
                                                        const SqliteBindings& checkpoint_bindings,
                                                        Body body) {
  if (auto healthy = require_prefetch_healthy(); !healthy) {
    return std::unexpected(std::move(healthy.error()));
  }
  if (auto attached = ensure_attached(); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  if (auto entered = storage_.enter_prefetch_foreground(); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  const std::uint64_t commits_before = captured_commits();
  Result<SqliteRows> rows = run_between_checkpoint_hooks(checkpoint_sql, checkpoint_bindings, body);
  Result<void> left = storage_.leave_prefetch_foreground();
  if (!rows || left) return rows;
  // A statement that committed durably is reported committed: a host
  // retrying it would write twice. The runtime keeps the failure, and the
  // connection's next statement fails with it on entering the foreground.
  if (captured_commits() > commits_before) {
    storage_.defer_prefetch_failure(std::move(left.error()));
    ++deferred_prefetch_failures_;
    return rows;
  }
  return std::unexpected(std::move(left.error()));
}

template <class Body>
Result<SqliteRows> SqliteSessionState::run_between_checkpoint_hooks(
    std::string_view checkpoint_sql, const SqliteBindings& checkpoint_bindings, Body& body) {
  if (auto checked = checkpoints_.before_statement(checkpoint_sql, checkpoint_bindings); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto wal_commits = [this]() -> std::optional<std::uint64_t> {
    RegisteredWalVfs* wal = storage_.wal_vfs();
    if (!wal) return std::nullopt;
    return wal->capture().captured_commits();
  };
  const std::optional<std::uint64_t> before = wal_commits();
  auto connection = require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  RegisteredWalVfs* wal = storage_.wal_vfs();
  if (wal) wal->capture().defer_flushes(defer_flushes_);
  Result<SqliteRows> rows = body(**connection, storage_.capture_vfs());
  if (wal) {
    wal->capture().defer_flushes(false);
    flush_ticket_ = FlushTicket::later(std::move(flush_ticket_), wal->capture().take_flush_ticket());
  }
  // Only a statement that captured a commit can have grown the log.
  const std::optional<std::uint64_t> after = wal_commits();
  const bool grown = after.has_value() && (!before || *after > *before);
  Result<void> observed = checkpoints_.after_statement(grown);
  if (!rows) return rows;
  if (!observed) return std::unexpected(std::move(observed.error()));
  return rows;
}

bool SqliteSessionState::may_read_past_barrier(std::string_view sql) {
  if (!reads_as_query(sql) || read_only_ || attachment() != AttachmentTag::Attached ||
      !connection_ || prefetch_ambiguous_ || storage_.capture_active()) {
    return false;
  }
  auto in_transaction = connection_->in_transaction();
  return in_transaction && !*in_transaction;
}

Result<std::optional<bool>> SqliteSessionState::statement_readonly_passing_barrier(
    std::string_view sql) {
  // On a sparse connection too: the read it is asked for prepares the same
  // text here first, and the ordinary judgement, an inquiry, prepares it
  // without the prefetch's foreground as well; pages it misses are read
  // from the base the remote is bound to, which only the switch changes.
  if (!may_read_past_barrier(sql)) return std::nullopt;
  SqliteCaptureVfs* vfs = storage_.capture_vfs();
  auto readonly = vfs ? statement_readonly_captured(*connection_, *vfs, sql, SqliteBindings())
                      : connection_->statement_readonly(sql);
  if (!readonly) return std::nullopt;
  return std::optional<bool>(*readonly);
}

Result<std::optional<SqliteRows>> SqliteSessionState::execute_passing_barrier(
    std::string_view sql, const SqliteBindings& bindings, RowsEncoder* encoded) {
  using Declined = std::optional<SqliteRows>;
  if (!may_read_past_barrier(sql)) return Declined();
  SqliteCaptureVfs* vfs = storage_.capture_vfs();
  auto readonly = vfs ? statement_readonly_captured(*connection_, *vfs, sql, SqliteBindings())
                      : connection_->statement_readonly(sql);
  if (!readonly || !*readonly) return Declined();
  if (!storage_.sparse_remote_attached()) {
    auto rows = execute_by_form(*connection_, vfs, sql, bindings, encoded);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return Declined(std::move(*rows));
  }
  // A sparse read fetches the pages it misses with the prefetch runtime in
  // the foreground, as an ordinary statement does. Nothing it does meets the
  // step: its fetches read the base the remote is bound to, which freezing
  // and acknowledging leave alone, and the pages it buffers are installed by
  // the connection's own install job, which never passes the gate anyway.
  if (auto entered = storage_.enter_prefetch_foreground(); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  auto rows = execute_by_form(*connection_, vfs, sql, bindings, encoded);
  Result<void> left = storage_.leave_prefetch_foreground();
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!left) return std::unexpected(std::move(left.error()));
  return Declined(std::move(*rows));
}

Result<SqliteRows> SqliteSessionState::execute(std::string_view sql,
                                               const SqliteBindings& bindings,
                                               RowsEncoder* encoded) {
  return run_under_policy(sql, bindings, [&](SqliteConnection& connection, SqliteCaptureVfs* vfs) {
    return execute_by_form(connection, vfs, sql, bindings, encoded);
  });
}

Result<ChangeCounts> SqliteSessionState::change_summary(ChangeSummary summary, bool& answered) {
  SqliteCaptureVfs* vfs = storage_.capture_vfs();
  answered = attachment() == AttachmentTag::Attached && connection_ && vfs != nullptr &&
             change_counts_answerable(*connection_, *vfs);
  if (!answered) {
    auto rows = execute(change_summary_sql(summary), SqliteBindings());
    if (!rows) return std::unexpected(std::move(rows.error()));
    return change_summary_counts(*rows, summary);
  }
  // `run_under_policy` without the checkpoint hooks: a statement that
  // commits nothing leaves the log, and so the policy's view of it, as the
  // statement before it left them, and the mutation's own statement
  // considers a checkpoint before it runs. Nor does it enter the prefetch
  // foreground: inside a transaction the counts are answered only while the
  // capture has no prefetch runtime, and between transactions they read no
  // page that a foreground would fetch.
  if (auto healthy = require_prefetch_healthy(); !healthy) {
    return std::unexpected(std::move(healthy.error()));
  }
  return change_summary_captured(*connection_, *vfs, summary);
}

Result<MutationOutcome> SqliteSessionState::execute_mutation(std::string_view sql,
                                                             const SqliteBindings& bindings,
                                                             RowsEncoder* encoded) {
  // One of the steps committed exactly when the count rose across them.
  const std::uint64_t commits_before = captured_commits();
  bool answered = false;
  auto before = change_summary(ChangeSummary::Total, answered);
  if (!before) return std::unexpected(std::move(before.error()));

  const std::uint64_t deferred_before = deferred_prefetch_failures_;
  auto statement = execute(sql, bindings, encoded);
  if (!statement) return std::unexpected(std::move(statement.error()));

  ChangeCounts after;
  std::optional<std::int64_t> last_insert_id;
  if (deferred_prefetch_failures_ != deferred_before) {
    // The statement committed, then failed to leave the prefetch
    // foreground: the next two steps would enter it and fail with the kept
    // failure, telling the host a durable write failed (and inviting it to
    // write twice). The counts are read where SQLite holds them.
    auto connection = require_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto last = (*connection)->last_insert();
    if (!last) return std::unexpected(std::move(last.error()));
    last_insert_id = *last;
    after = (*connection)->current_change_counts();
  } else {
    auto last = answered ? answered_last_insert() : last_insert();
    if (!last) return std::unexpected(std::move(last.error()));
    last_insert_id = *last;
    auto counts = change_summary(ChangeSummary::ChangesAndTotal, answered);
    if (!counts) return std::unexpected(std::move(counts.error()));
    after = *counts;
  }

  MutationOutcome outcome;
  outcome.rows = std::move(*statement);
  outcome.changes = after.total == before->total ? 0 : after.changes;
  outcome.total_changes = after.total;
  outcome.has_last_insert = outcome.changes > 0 && last_insert_id.has_value();
  outcome.last_insert_rowid = outcome.has_last_insert ? *last_insert_id : 0;
  outcome.local_commit = captured_commits() > commits_before;
  return outcome;
}

Result<SqliteRows> SqliteSessionState::transact(std::span<const StatementCall> calls,
                                                TransactionMode mode) {
  // A managed transaction always begins one, so a forced checkpoint is
  // always considered before it.
  return run_under_policy(
      begin_text(mode), SqliteBindings(),
      [&](SqliteConnection& connection, SqliteCaptureVfs* vfs) -> Result<SqliteRows> {
        if (vfs) return transact_captured(connection, *vfs, calls, mode);
        return connection.transact(calls, mode);
      });
}

}  // namespace tessoradb::runtime
