/*
 * Answers SQLite each time it asks, while compiling a statement, whether an action is allowed, and
 * notes in the shared AuthorizerState what the statement would do to the connection. One statement
 * can bring several calls, so the notes add up or keep their first value. Each call first records
 * facts, then applies the built-in refusals, then asks the application's authorizer, and last
 * notes settings and context changes that replay must know of. SQLite receives only a number, so
 * the reason for a built-in refusal waits in the state for whoever prepared the statement.
 */
#include "runtime/sql/sqlite_connection/authorizer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {

namespace {

// Pragmas that never change connection context worth noting, with or
// without an argument.
constexpr std::array<std::string_view, 27> kHarmlessPragmas = {"application_id",
                                                               "busy_timeout",
                                                               "cache_spill",
                                                               "checkpoint_fullfsync",
                                                               "data_store_directory",
                                                               "defer_foreign_keys",
                                                               "foreign_key_check",
                                                               "foreign_key_list",
                                                               "fullfsync",
                                                               "hard_heap_limit",
                                                               "incremental_vacuum",
                                                               "index_info",
                                                               "index_list",
                                                               "index_xinfo",
                                                               "integrity_check",
                                                               "journal_size_limit",
                                                               "optimize",
                                                               "quick_check",
                                                               "read_uncommitted",
                                                               "schema_version",
                                                               "secure_delete",
                                                               "soft_heap_limit",
                                                               "table_info",
                                                               "table_list",
                                                               "table_xinfo",
                                                               "temp_store_directory",
                                                               "user_version"};

// The pragmas the engine profile fixes; nobody else may touch them.
constexpr std::array<std::string_view, 7> kLibraryOwnedPragmas = {
    "journal_mode", "locking_mode",       "mmap_size",     "page_size",
    "synchronous",  "wal_autocheckpoint", "wal_checkpoint"};

// Pragmas that take an argument without writing the main database.
constexpr std::array<std::string_view, 21> kArgumentWithoutMutation = {
    "busy_timeout",       "cache_size",         "case_sensitive_like",
    "cell_size_check",    "defer_foreign_keys", "foreign_key_check",
    "foreign_key_list",   "foreign_keys",       "ignore_check_constraints",
    "index_info",         "index_list",         "index_xinfo",
    "integrity_check",    "query_only",         "quick_check",
    "recursive_triggers", "table_info",         "table_list",
    "table_xinfo",        "temp_store",         "trusted_schema"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Actions whose statement can run again as prepared: no schema, pragma,
// attachment or transaction change among them.
bool reusable_action(int action) noexcept {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return true;
    // Action codes not named above, including any a newer SQLite adds, land here and make the
    // statement non-reusable.
    default: return false;
  }
}

// The range tests rely on SQLite numbering the TEMP actions consecutively: index, table, trigger
// and view are 3 to 6 for CREATE and 12 to 15 for DROP.
bool temp_create_or_drop(int action) noexcept {
  return (action >= SQLITE_CREATE_TEMP_INDEX && action <= SQLITE_CREATE_TEMP_VIEW) ||
         (action >= SQLITE_DROP_TEMP_INDEX && action <= SQLITE_DROP_TEMP_VIEW);
}

// ALTER TABLE and the virtual table actions have no TEMP codes of their own, so only the schema
// name tells them apart. It must already be in lower case.
bool changes_temp_schema(int action, std::string_view database) noexcept {
  return temp_create_or_drop(action) ||
         (database == "temp" && (action == SQLITE_ALTER_TABLE || action == SQLITE_CREATE_VTABLE ||
                                 action == SQLITE_DROP_VTABLE));
}

// An argument as text: in place when it is UTF-8 (SQLite's own texts
// always are), else repaired into `storage`. Null stays apart from the empty
// text: `PRAGMA user_version=''` has an argument.
std::optional<std::string_view> text_of(const char* argument, std::string& storage) {
  // The view returned points into `argument` or into `storage`, so the caller keeps a separate
  // storage for each argument and lets it outlive the view.
  if (argument == nullptr) return std::nullopt;
  const std::string_view text(argument);
  if (is_valid_utf8(text)) return text;
  storage = repaired_utf8(std::string(text));
  return std::string_view(storage);
}

// Folds ASCII letters only, whatever the locale, as SQLite does when it compares names; other
// bytes pass unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leaves the reason in the state, replacing an earlier one, and returns the code that makes SQLite
// fail the preparation.
int refuse(AuthorizerState& state, ErrorKind kind, std::string message) {
  state.pending_refusal.emplace(kind, std::move(message));
  return SQLITE_DENY;
}

int refuse(AuthorizerState& state, TessoraDbRuntimeError error) {
  state.pending_refusal.emplace(std::move(error));
  return SQLITE_DENY;
}

int authorize_action(AuthorizerState& state, int action, const char* first_argument,
                     const char* second_argument, const char* database_argument,
                     const char* trigger_or_view) {
  std::string first_storage;
  if (state.recording) {
    if (action == SQLITE_PRAGMA && !state.recorded_pragma) {
      state.recorded_pragma = std::string(text_of(first_argument, first_storage).value_or(""));
      state.recorded_argument = second_argument != nullptr;
    }
    return SQLITE_DENY;
  }

  state.consulted = true;
  // The flag is only ever cleared here, so one unsuitable action settles it for the statement. An
  // application authorizer clears it too, because SQLite asks at compile time and running a kept
  // statement again would bypass the application's decision.
  if (!reusable_action(action) || state.application_authorizer) state.reusable = false;

  std::string second_storage;
  std::string database_storage;
  const std::string_view first = text_of(first_argument, first_storage).value_or("");
  const std::optional<std::string_view> second = text_of(second_argument, second_storage);
  const std::string_view database_text = text_of(database_argument, database_storage).value_or("");

  // Only the first write is kept, so writes reported later, such as those of a trigger's body, do
  // not replace it. The table name keeps the spelling SQLite passed.
  if (!state.write_target &&
      (action == SQLITE_DELETE || action == SQLITE_INSERT || action == SQLITE_UPDATE)) {
    state.write_target = WriteTarget{std::string(database_text), action, std::string(first)};
  }

  // The built-in rules below use the lower-case name; the application's authorizer still gets the
  // original text.
  const std::string name = lowered(first);
  // ALTER TABLE names its schema first; its database argument is a column
  // name (DROP COLUMN, ALTER COLUMN) or null.
  const std::string database = action == SQLITE_ALTER_TABLE ? name : lowered(database_text);

  if (temp_create_or_drop(action) || action == SQLITE_ATTACH || action == SQLITE_DETACH ||
      (action == SQLITE_PRAGMA && !listed(kHarmlessPragmas, name)) ||
      changes_temp_schema(action, database)) {
    state.context_change = true;
  }

  // The built-in refusals come before the application's authorizer, so an application can narrow
  // what is allowed but cannot permit what is refused here.
  if (action == SQLITE_ATTACH) {
    return refuse(state, ErrorKind::ContractViolation,
                  "ATTACH is outside the single-main-database profile");
  }
  if (action == SQLITE_DETACH) {
    return refuse(state, ErrorKind::ContractViolation,
                  "DETACH is outside the single-main-database profile");
  }
  if (action == SQLITE_PRAGMA && listed(kLibraryOwnedPragmas, name)) {
    return refuse(state, ErrorKind::ContractViolation,
                  format_message("library-owned PRAGMA {} cannot be invoked", name));
  }
  const bool mutates_main = initializer_mutates_main(action, database, name, second.has_value());
  // Tested before the initializer rule, so this reason is the one reported when both apply.
  if (state.exact_revision && mutates_main) {
    return refuse(state, capture::exact_revision_write());
  }
  if (state.initializer_active && mutates_main) {
    return refuse(state, ErrorKind::ContractViolation,
                  "connection initializer cannot mutate the main database");
  }

  if (state.application_authorizer) {
    std::string trigger_storage;
    const std::string_view trigger = text_of(trigger_or_view, trigger_storage).value_or("");
    // An answer other than Allow is passed to SQLite as its number, so the enumerators must equal
    // SQLite's own codes. It also returns before the notes on settings and context below.
    SqliteAuthorizerDecision decision;
    try {
      // The request's views are valid only during this call. An absent second argument arrives as
      // empty text, so the application cannot tell it from an empty one.
      decision = state.application_authorizer(
          SqliteAuthorizerRequest{action, first, second.value_or(""), database_text, trigger});
    } catch (...) {
      // Caught here rather than in `authorize` so that the error names the application's
      // authorizer as the source.
      return refuse(state, ErrorKind::InternalFailure, "application SQLite authorizer panicked");
    }
    // Its own refusal is SQLite's "not authorized"; no pending refusal.
    if (decision != SqliteAuthorizerDecision::Allow) return static_cast<int>(decision);
  }

  if (action == SQLITE_PRAGMA) {
    if (!second || listed(kHarmlessPragmas, name)) return SQLITE_OK;
    // SQLite leaves foreign_keys unchanged inside a transaction.
    if (name == "foreign_keys" && sqlite3_get_autocommit(state.handle) == 0) return SQLITE_OK;
    if (std::optional<std::string> setting = connection_setting(database, name, *second)) {
      state.pending_settings.push_back(
          ConnectionSettingEntry{format_message("{}.{}", database, name), std::move(*setting)});
    } else if (!state.initializer_active && !state.pending_context) {
      state.pending_context =
          format_message("PRAGMA {} changed connection context that replay cannot reproduce", name);
    }
    return SQLITE_OK;
  }
  if (!state.initializer_active && changes_temp_schema(action, database) &&
      !state.pending_context) {
    state.pending_context =
        "a TEMP schema change made connection context that replay cannot reproduce";
  }
  return SQLITE_OK;
}

}  // namespace

// SQLite calls this from C code, which an exception must not cross, so every failure becomes a
// denial. `authorizer_state` must point to a live AuthorizerState.
int authorize(void* authorizer_state, int action, const char* first_argument,
              const char* second_argument, const char* database,
              const char* trigger_or_view) noexcept {
  auto& state = *static_cast<AuthorizerState*>(authorizer_state);
  try {
    return authorize_action(state, action, first_argument, second_argument, database,
                            trigger_or_view);
  } catch (...) {
    // Out of memory while deciding: refuse; the reason is best effort.
    try {
      state.pending_refusal.emplace(ErrorKind::InternalFailure,
                                    "SQLite authorizer failed unexpectedly");
    } catch (...) {
    }
    return SQLITE_DENY;
  }
}

// Also decides what a connection held to an exact revision may do, not just an initializer. Both
// names must be in lower case, and for ALTER TABLE `database` is the schema taken from the first
// argument.
bool initializer_mutates_main(int action, std::string_view database, std::string_view name,
                              bool has_argument) noexcept {
  if (action == SQLITE_PRAGMA) {
    return name == "optimize" || name == "incremental_vacuum" ||
           (has_argument && !listed(kArgumentWithoutMutation, name));
  }
  // Writes to TEMP tables pass, since they leave the main database as it was.
  if (database != "main") return false;
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DELETE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE: return true;
    default: return false;
  }
}

}  // namespace tessoradb::runtime
