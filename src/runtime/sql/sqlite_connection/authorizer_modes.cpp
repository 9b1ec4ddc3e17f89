// The authorizer's modes on the connection: the application
// authorizer, the pragma-recording mode, settling a statement's context
// effects, and initializer mode.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/sql/sql_errors.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime {

// Only the function inside the state changes. SQLite's registered callback stays the same, so
// SQLite does not expire statements prepared earlier. clear_kept drops the kept ones, whose
// actions were decided by the previous function.
Result<void> SqliteConnection::set_authorizer(SqliteAuthorizer authorizer) {
  if (auto guarded = guard(); !guarded) return guarded;
  authorizer_->application_authorizer = std::move(authorizer);
  clear_kept();
  return {};
}

Result<std::optional<StatementPragma>> SqliteConnection::statement_pragma(std::string_view sql) {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  if (auto allowed = ensure_statement_allowed(sql); !allowed) {
    return fail(std::move(allowed.error()));
  }
  // SQLite stops reading at the first NUL, so text behind one would escape the answer given here.
  if (std::memchr(sql.data(), '\0', sql.size()) != nullptr) {
    return fail(sql::sql_holds_nul());
  }
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(sql::sql_too_large());
  }
  const std::string text(sql);
  // Recording mode denies every action, so nothing can run or be recorded.
  authorizer_->recording = true;
  authorizer_->recorded_pragma.reset();
  authorizer_->recorded_argument = false;
  authorizer_->pending_refusal.reset();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int prepared =
      sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  PreparedStatement statement(db_, raw);
  // Recording ends before the returns below. Left on, it would deny the connection's next
  // statement, and a leftover refusal would be reported as that statement's own.
  authorizer_->recording = false;
  authorizer_->pending_refusal.reset();
  std::optional<std::string> name = std::exchange(authorizer_->recorded_pragma, std::nullopt);
  const bool has_argument = authorizer_->recorded_argument;

  // Extended result codes are on, so the low byte is compared: 279 & 0xff is 23, SQLITE_AUTH. A
  // denial is the expected outcome here, not a failure.
  if ((prepared & 0xff) == SQLITE_AUTH || (prepared == SQLITE_OK && raw != nullptr)) {
    if (!name) return std::optional<StatementPragma>();
    return std::optional<StatementPragma>(StatementPragma{std::move(*name), has_argument});
  }
  if (prepared != SQLITE_OK) return fail(sql::prepare_failed(db_, prepared));
  // SQLITE_OK with a null statement means the text held nothing to compile, such as a lone
  // comment.
  return fail(sql::not_one_statement());
}

void SqliteConnection::settle_context_effects(bool accepted) {
  // Nearly every statement leaves nothing pending, and this runs for each.
  if (authorizer_->pending_settings.empty() && !authorizer_->pending_context) return;
  // Both pending parts are taken before `accepted` is tested, so a refused statement's effects
  // cannot be credited to the next one.
  std::vector<ConnectionSettingEntry> settings = std::exchange(authorizer_->pending_settings, {});
  std::optional<std::string> context = std::exchange(authorizer_->pending_context, std::nullopt);
  if (!accepted) return;
  // A key holds its latest value and moves to the end.
  for (ConnectionSettingEntry& entry : settings) {
    // With a and b held, setting a again leaves b, a. Replaying in that order ends in the same
    // state.
    std::erase_if(authorizer_->settings,
                  [&entry](const ConnectionSettingEntry& held) { return held.key == entry.key; });
    authorizer_->settings.push_back(std::move(entry));
  }
  if (context) note_context(std::move(*context));
}

// Reading consumes the change flag. sqlite3_db_readonly gives -1 while no temp database is open,
// so 0 or more means one exists now.
bool SqliteConnection::take_context_change_attempted() noexcept {
  // A statement that brought the temp database into being changed context
  // even when no action said so.
  const bool attempted =
      authorizer_->context_change || (!authorizer_->temp_database_existed && db_ != nullptr &&
                                      sqlite3_db_readonly(db_, "temp") >= 0);
  authorizer_->context_change = false;
  return attempted;
}

Result<void> SqliteConnection::begin_initializer() {
  if (auto guarded = guard(); !guarded) return guarded;
  if (authorizer_->initializer_active) {
    return fail(ErrorKind::ContractViolation, "connection initializer is already active");
  }
  authorizer_->initializer_active = true;
  // Statements kept from before were allowed without the initializer's refusals, so they must be
  // prepared again.
  clear_kept();
  return {};
}

void SqliteConnection::end_initializer() noexcept {
  authorizer_->initializer_active = false;
  clear_kept();
}

Result<bool> SqliteConnection::main_database_read_only() {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  // SQLite answers 0 for writable, 1 for read-only and -1 when it knows no such database.
  switch (sqlite3_db_readonly(db_, "main")) {
    case 0: return false;
    case 1: return true;
    default: return fail(ErrorKind::InternalFailure, "SQLite main database is unavailable");
  }
}

void SqliteConnection::note_context(std::string text) {
  // The first note wins; later ones are dropped.
  if (!context_note_) context_note_ = std::move(text);
}

}  // namespace tessoradb::runtime
