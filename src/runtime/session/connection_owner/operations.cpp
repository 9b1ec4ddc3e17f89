// The connection's single-job operations besides plain statements: its
// commit count, statement inquiries, the owned busy timeout, the reads the handle
// answers without attaching, and the quiescence check every local
// synchronisation operation makes.
#include <utility>

#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/session/connection_owner/prefetch_report.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/sql/captured_execution.hpp"

namespace tessoradb::runtime {
// One storage form holds at most one of the two VFSes, so the order of the tests does not matter.
// The shared form has neither and counts zero commits.
std::uint64_t SqliteSessionState::captured_commits() noexcept {
  if (RegisteredWalVfs* wal = storage_.wal_vfs()) return wal->capture().captured_commits();
  if (RegisteredRollbackVfs* rollback = storage_.rollback_vfs()) {
    return rollback->capture().captured_commits();
  }
  return 0;
}

// The lambda copies the view and not its text, so the characters behind `sql` must stay alive
// until the inquiry has returned. The two inquiries below rely on the same.
Result<SqliteStatementInfo> SqliteSessionState::statement_info(std::string_view sql) {
  return with_prefetch_inquiry([sql](SqliteSessionState& state) -> Result<SqliteStatementInfo> {
    auto connection = state.require_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // A connection that writes through a capture VFS has to be asked by way of captured execution,
    // which needs that VFS as well. Without one the connection answers by itself.
    if (SqliteCaptureVfs* vfs = state.storage_.capture_vfs()) {
      return statement_info_captured(**connection, *vfs, sql);
    }
    return (*connection)->statement_info(sql);
  });
}

// Unlike `statement_info`, this asks the connection directly even when a capture VFS is
// registered.
Result<std::optional<StatementPragma>> SqliteSessionState::statement_pragma(std::string_view sql) {
  return with_prefetch_inquiry(
      [sql](SqliteSessionState& state) -> Result<std::optional<StatementPragma>> {
        auto connection = state.require_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        return (*connection)->statement_pragma(sql);
      });
}

Result<std::pair<SqliteStatementInfo, SqliteRows>> SqliteSessionState::statement_metadata(
    std::string_view sql) {
  return with_prefetch_inquiry(
      [sql](SqliteSessionState& state) -> Result<std::pair<SqliteStatementInfo, SqliteRows>> {
        auto connection = state.require_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        if (SqliteCaptureVfs* vfs = state.storage_.capture_vfs()) {
          return statement_metadata_captured(**connection, *vfs, sql);
        }
        return (*connection)->statement_metadata(sql);
      });
}

// Publishes a transaction answer of true, false or unknown, together with whether the connection
// is usable. Does nothing when no answers object is held.
void SqliteSessionState::publish_answers() noexcept {
  if (!answers_) return;
  std::optional<bool> inside;
  switch (attachment()) {
    case AttachmentTag::Pending:
    // No SQLite connection is open in these two states, so "not in a transaction" is a definite
    // answer and not an unknown one.
    case AttachmentTag::Suspended: inside = false; break;
    case AttachmentTag::Attached:
      // Every job ends here, on the owner thread or its borrower: the
      // connection's state is read without another owner check.
      if (connection_) inside = connection_->in_transaction_unguarded();
      break;
    // `inside` stays empty here: after a detach or a failure the transaction state is reported as
    // unknown, never as false.
    case AttachmentTag::Detached:
    case AttachmentTag::Failed: break;
  }
  // Stricter than the tag alone. An ambiguous prefetch publishes `attached` as false, even though
  // `inside` may still carry a value read above.
  const bool attached =
      attachment() == AttachmentTag::Attached && connection_ && !prefetch_ambiguous_;
  answers_->publish(inside, attached);
}

Result<std::optional<std::int64_t>> SqliteSessionState::last_insert() {
  return with_prefetch_foreground(
      [](SqliteSessionState& state) -> Result<std::optional<std::int64_t>> {
        auto connection = state.require_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        return (*connection)->last_insert();
      });
}

// The same read as `last_insert`, but without entering the prefetch foreground. It therefore makes
// the health check itself, before it looks for the connection.
Result<std::optional<std::int64_t>> SqliteSessionState::answered_last_insert() {
  if (auto healthy = require_prefetch_healthy(); !healthy) {
    return std::unexpected(std::move(healthy.error()));
  }
  auto connection = require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->last_insert();
}

// The first value wins: after 5000, another 5000 passes and is applied again, while 3000 is
// refused before anything changes.
Result<void> SqliteSessionState::initialize_busy_timeout(std::uint32_t milliseconds) {
  if (owned_busy_timeout_ && *owned_busy_timeout_ != milliseconds) {
    return fail(ErrorKind::ContractViolation,
                "connection already has a different owned busy timeout");
  }
  // Stored before the inquiry starts, because the job captures no argument and
  // `apply_owned_busy_timeout` takes none.
  owned_busy_timeout_ = milliseconds;
  return with_prefetch_inquiry(
      [](SqliteSessionState& state) { return state.apply_owned_busy_timeout(); });
}

// False means that nothing was recorded or applied, because the connection is not attached, is
// gone or has an ambiguous prefetch. True means the timeout was set; an error is the one
// `initialize_busy_timeout` gave.
Result<bool> SqliteSessionState::initialize_busy_timeout_passing_barrier(
    std::uint32_t milliseconds) {
  if (attachment() != AttachmentTag::Attached || !connection_ || prefetch_ambiguous_) {
    return false;
  }
  if (auto set = initialize_busy_timeout(milliseconds); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return true;
}

// Answers in every attachment state without opening SQLite: before an attach or while suspended
// from `exact_revision_`, once attached from the connection itself. Detached and failed
// connections give an error.
Result<bool> SqliteSessionState::main_file_read_only() {
  switch (attachment()) {
    case AttachmentTag::Pending:
    case AttachmentTag::Suspended: return exact_revision_;
    case AttachmentTag::Attached:
      if (!connection_) return std::unexpected(session::lost_sqlite());
      return connection_->main_database_read_only();
    case AttachmentTag::Detached:
    case AttachmentTag::Failed: break;
  }
  return std::unexpected(session::attachment_broken());
}

// A reader can sit in three places: kept by the connection for want of a capture VFS, inside the
// capture's sparse remote, or still in the configuration of a connection that has not attached.
bool SqliteSessionState::has_remote_reader() const noexcept {
  if (remote_reader_ || storage_.sparse_remote_attached()) return true;
  const Pending* pending = std::get_if<Pending>(&attachment_);
  return pending != nullptr && pending->remote_reader.has_value();
}

// While pending there is no runtime to ask, so the report is derived from the configured options,
// or is none if prefetch was not configured. In other states the capture answers.
Result<std::optional<PrefetchStatus>> SqliteSessionState::prefetch_status() {
  if (const Pending* pending = std::get_if<Pending>(&attachment_)) {
    if (!pending->prefetch) return std::optional<PrefetchStatus>();
    return std::optional<PrefetchStatus>(configured_prefetch_status(*pending->prefetch));
  }
  return storage_.prefetch_status();
}

Result<void> SqliteSessionState::require_quiescent() {
  if (auto healthy = require_prefetch_healthy(); !healthy) return healthy;
  // Detached only ever follows an attach, so its configuration is present.
  if (attachment() == AttachmentTag::Failed || attachment() == AttachmentTag::Detached) {
    return std::unexpected(session::attachment_broken());
  }
  // Pending and suspended connections have no SQLite connection and so pass this test without a
  // query.
  if (connection_) {
    auto in_transaction = connection_->in_transaction();
    if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
    if (*in_transaction) {
      return fail(ErrorKind::ContractViolation, std::string(session::kRequiresAutocommit));
    }
  }
  // The capture keeps its own bracket, so it is tested apart from SQLite's transaction state: both
  // must be closed.
  if (storage_.capture_active()) {
    return fail(ErrorKind::ContractViolation, std::string(session::kRequiresTerminalBracket));
  }
  return {};
}

}  // namespace tessoradb::runtime
