// The one place where a failed SQLite call becomes a runtime error.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"

struct sqlite3;

namespace tessoradb::runtime {

// sqlite_error with `capture::sqlite_call_failure_text` and the SQLite
// detail. With a handle the codes and the text come from the handle (the
// text with invalid UTF-8 replaced), never from `code`; without one the
// codes are `code` and the text `capture::database_handle_unavailable_text`.
TessoraDbRuntimeError sqlite_failure(sqlite3* handle, std::string_view operation, int code);

}  // namespace tessoradb::runtime
