// The library's SQLite authorizer and its state.
//
// SQLite asks the authorizer about every action while it prepares a
// statement. In this order it: refuses ATTACH, DETACH and the library-owned
// pragmas, every main-database write in an exact-revision session and every
// main-database mutation by the session's connection initializer; then asks
// the application's authorizer; then, for an allowed action, records the
// replayable connection settings a PRAGMA makes and notes connection context
// that a replay could not reproduce. Its reasons travel as the pending
// refusal, which the failed prepare returns in place of SQLite's "not
// authorized".
//
// For SQLITE_ALTER_TABLE SQLite passes the schema as the first argument;
// the database argument is a column name or null there, so the schema is
// read from the first argument for that action.
//
// Runs on the connection's owner thread, inside sqlite3_prepare_v2 (or a
// re-prepare inside sqlite3_step). No exception crosses into SQLite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"

struct sqlite3;

namespace tessoradb::runtime {

// One replayable connection setting: "schema.name" (both lower-cased, the
// schema empty when the PRAGMA named none) and its rendered statement.
struct ConnectionSettingEntry {
  std::string key;
  std::string statement;

  bool operator==(const ConnectionSettingEntry&) const = default;
};

// The first row-changing action of a statement (SQLITE_DELETE, SQLITE_INSERT
// or SQLITE_UPDATE) and where it writes.
struct WriteTarget {
  std::string database;
  int action = 0;
  std::string table;
};

// One per connection, at a fixed address (the authorizer's context). Fields
// marked per statement belong to the statement being prepared.
struct AuthorizerState {
  explicit AuthorizerState(bool exact_revision_session) : exact_revision(exact_revision_session) {}

  // The connection's replayable settings: one entry per key, in the order
  // they were last set.
  std::vector<ConnectionSettingEntry> settings;
  // Per statement: settings made by it, accepted once it prepared.
  std::vector<ConnectionSettingEntry> pending_settings;
  // Per statement: the library's reason for the last SQLITE_DENY.
  std::optional<TessoraDbRuntimeError> pending_refusal;
  // Per statement: the first note of context a replay cannot reproduce.
  std::optional<std::string> pending_context;
  // Recording mode: the first PRAGMA seen and whether it had an argument.
  bool recording = false;
  std::optional<std::string> recorded_pragma;
  bool recorded_argument = false;
  // Per statement: its first row-changing action.
  std::optional<WriteTarget> write_target;
  // Per statement: every action was a read, a row change or a function call
  // and no application authorizer was asked, so running the prepared
  // statement again decides nothing the authorizer would decide otherwise.
  bool reusable = true;
  // Per statement: the authorizer was asked at all. Without it (an
  // unconfigured connection) nothing is known about the statement's actions.
  bool consulted = false;
  SqliteAuthorizer application_authorizer;
  // Asked whether a transaction is open; set at open.
  sqlite3* handle = nullptr;
  bool initializer_active = false;
  bool exact_revision = false;
  // Span one statement's whole run: reset before it, read after it.
  bool context_change = false;
  bool temp_database_existed = false;
};

// The authorizer as SQLite calls it: SQLITE_OK, SQLITE_DENY or SQLITE_IGNORE.
int authorize(void* authorizer_state, int action, const char* first_argument,
              const char* second_argument, const char* database,
              const char* trigger_or_view) noexcept;

// Whether the action mutates the main database, which neither an
// exact-revision session nor the connection initializer may do. `database`
// and `name` are lower-cased; a PRAGMA mutates when it is optimize or
// incremental_vacuum, or when it has an argument (even an empty one) and is
// not one of the pragmas that take an argument without writing the database.
bool initializer_mutates_main(int action, std::string_view database, std::string_view name,
                              bool has_argument) noexcept;

}  // namespace tessoradb::runtime
