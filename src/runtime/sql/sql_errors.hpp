// The errors the sql area reports from more than one place (and that the
// session reports about a connection's state), made here so that every path
// that reports one of them uses the same kind and text.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::sql {

// contract_violation: a checkpoint asked for inside an open transaction.
TessoraDbRuntimeError checkpoint_in_transaction();
// contract_violation: a managed transaction begun inside an open one.
TessoraDbRuntimeError transact_in_transaction();
// contract_violation: a connection or its cursor used off its owner thread.
TessoraDbRuntimeError accessed_off_owner();

// contract_violation: statement text holding a NUL byte, or too large for
// SQLite to take.
TessoraDbRuntimeError sql_holds_nul();
TessoraDbRuntimeError sql_too_large();
// contract_violation: text that prepares to no statement (only comments or
// white space).
TessoraDbRuntimeError not_one_statement();
// sqlite_error: SQLite refused to prepare a statement (`code`, with the
// handle's detail).
TessoraDbRuntimeError prepare_failed(sqlite3* handle, int code);

// The text of a refusal of named bindings that give `name` both with and
// without its prefix; the SQL area reports it as invalid_argument, the
// analytical queries through their own error.
std::string binding_named_twice_text(std::string_view name);

}  // namespace tessoradb::runtime::sql
