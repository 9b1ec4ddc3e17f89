// Statement descriptions and query-plan details: statements prepared
// (under the authorizer) but never run.
#include <sqlite3.h>

#include "runtime/domain/utf8.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

// Prepares the statement, reads its properties from the handle and finalizes it through
// finish_observed without a step. `readonly` is SQLite's own judgement about direct database
// writes, so BEGIN and COMMIT count as read-only too.
Result<std::pair<SqliteStatementInfo, SqliteRows>> SqliteConnection::statement_description(
    std::string_view sql, bool with_column_names) {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  reset_described_statement();
  if (auto allowed = ensure_statement_allowed(sql); !allowed) {
    return fail(std::move(allowed.error()));
  }
  Result<PreparedStatement> prepared = prepare_one(sql);
  if (!prepared) return fail(std::move(prepared.error()));
  const bool readonly = sqlite3_stmt_readonly(prepared->get()) != 0;
  // This is the largest parameter index, not the number of placeholders: a lone "?5" gives 5.
  const int parameters = sqlite3_bind_parameter_count(prepared->get());
  if (parameters < 0) {
    return fail(ErrorKind::InternalFailure, "SQLite returned a negative parameter count");
  }
  // A failure to read the names is held here until the statement has been finished, so the cleanup
  // is still observed. If both fail, the cleanup error is the one returned.
  Result<std::vector<std::string>> names = std::vector<std::string>();
  if (with_column_names) names = column_names(prepared->get());
  if (auto finished = finish_observed(std::move(*prepared)); !finished) {
    return fail(std::move(finished.error()));
  }
  if (!names) return fail(std::move(names.error()));
  return std::pair(SqliteStatementInfo{parameters, readonly}, SqliteRows{std::move(*names), {}});
}

Result<SqliteStatementInfo> SqliteConnection::statement_info(std::string_view sql) {
  auto described = statement_description(sql, false);
  if (!described) return fail(std::move(described.error()));
  return described->first;
}

Result<bool> SqliteConnection::statement_readonly(std::string_view sql) {
  auto described = statement_description(sql, false);
  if (!described) return fail(std::move(described.error()));
  return described->first.readonly;
}

Result<std::pair<SqliteStatementInfo, SqliteRows>> SqliteConnection::statement_metadata(
    std::string_view sql) {
  return statement_description(sql, true);
}

// Exceptions, running out of memory included, end as an empty list too.
std::vector<std::string> SqliteConnection::query_plan_details(
    std::string_view sql, const SqliteBindings& bindings) noexcept {
  // A statement that cannot be planned simply gives no hint.
  try {
    std::optional<std::vector<std::string>> details = plan_of(sql, bindings);
    return details ? std::move(*details) : std::vector<std::string>();
  } catch (...) {
    return {};
  }
}

// Reuses the last plan while the statement's recompile count is unchanged. A plan taken at count 0
// serves until SQLite recompiles the statement; at count 1 it no longer matches and is computed
// again. The count is the whole key, so the plan in hand must belong to this same statement.
std::vector<std::string> SqliteConnection::bound_statement_plan(
    std::string_view sql, const SqliteBindings& bindings, sqlite3_stmt* statement) noexcept {
  try {
    // The final 0 reads the counter without resetting it; a reset would make a recompiled
    // statement look unchanged.
    const int recompiled = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
    // Binding a value SQLite plans by expires the statement: the step
    // compiles it again for these values.
    const bool planned_by_values = sqlite3_expired(statement) != 0;
    if (plan_in_hand_ && !planned_by_values && plan_in_hand_->recompiled == recompiled) {
      return plan_in_hand_->details;
    }
    // Dropped before planning, so a failure or exception below leaves no outdated plan behind.
    plan_in_hand_.reset();
    std::optional<std::vector<std::string>> details = plan_of(sql, bindings);
    if (!details) return {};
    // A plan chosen for particular values is returned but not kept, since other values may get
    // another plan.
    if (!planned_by_values) plan_in_hand_ = KnownPlan{recompiled, *details};
    return std::move(*details);
  } catch (...) {
    return {};
  }
}

// Works on a second statement compiled from the same text, so the caller's own is neither stepped
// nor rebound. The values are bound first because the plan may depend on them.
std::optional<std::vector<std::string>> SqliteConnection::plan_of(std::string_view sql,
                                                                  const SqliteBindings& bindings) {
  Result<PreparedStatement> prepared = prepare_one(sql);
  if (!prepared) return std::nullopt;
  sqlite3_stmt* const raw = prepared->get();
  if (!bind(db_, raw, bindings)) return std::nullopt;
  // Mode 2 is EXPLAIN QUERY PLAN: stepping then yields plan rows instead of running the statement.
  // SQLite refuses the switch on a statement in mid-run.
  if (sqlite3_reset(raw) != SQLITE_OK || sqlite3_stmt_explain(raw, 2) != SQLITE_OK) {
    return std::nullopt;
  }
  bool well_formed = true;
  std::vector<std::string> details;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(raw)) == SQLITE_ROW) {
    // A plan row is (id, parent, notused, detail).
    Result<std::string> detail = std::string();
    if (sqlite3_column_count(raw) == 4 && sqlite3_column_type(raw, 3) == SQLITE_TEXT) {
      detail = column_bytes(raw, 3, true);
    } else {
      well_formed = false;
      // Stepping goes on to the end, but one bad row discards the whole plan: with the second of
      // three unreadable, the result is none rather than two details.
      continue;
    }
    if (detail && is_valid_utf8(std::string_view(*detail))) {
      details.push_back(std::move(*detail));
    } else {
      well_formed = false;
    }
  }
  (void)std::move(*prepared).finish();
  if (!well_formed || stepped != SQLITE_DONE) return std::nullopt;
  return details;
}

}  // namespace tessoradb::runtime
