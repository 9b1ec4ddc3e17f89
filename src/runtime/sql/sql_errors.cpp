/*
 * Pairs an error kind with a fixed text on each call and keeps no state; only the prepare failure
 * also reads something live, the SQLite handle it is given.
 */
#include "runtime/sql/sql_errors.hpp"

#include "runtime/domain/message_format.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime::sql {

TessoraDbRuntimeError checkpoint_in_transaction() {
  return {ErrorKind::ContractViolation, "checkpoint requires no open transaction"};
}

TessoraDbRuntimeError transact_in_transaction() {
  return {ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode"};
}

TessoraDbRuntimeError accessed_off_owner() {
  return {ErrorKind::ContractViolation, "SQLite connection accessed outside its local owner"};
}

TessoraDbRuntimeError sql_holds_nul() {
  return {ErrorKind::ContractViolation, "SQL must not contain an embedded NUL byte"};
}

TessoraDbRuntimeError sql_too_large() {
  return {ErrorKind::ContractViolation, "SQL statement is too large"};
}

TessoraDbRuntimeError not_one_statement() {
  return {ErrorKind::ContractViolation, "execute requires exactly one SQL statement"};
}

// Call this before anything else uses the handle: SQLite keeps only the latest error there, so a
// later call could replace the detail that belongs to `code`.
TessoraDbRuntimeError prepare_failed(sqlite3* handle, int code) {
  return sqlite_failure(handle, "prepare SQLite statement", code);
}


// For the name id the text reads "named binding id is supplied with and without its prefix".
std::string binding_named_twice_text(std::string_view name) {
  return format_message("named binding {} is supplied with and without its prefix", name);
}

}  // namespace tessoradb::runtime::sql
