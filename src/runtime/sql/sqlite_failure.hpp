// The one place where a failed SQLite call becomes a runtime error.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"

struct sqlite3;

namespace tessoradb::runtime {

// sqlite_error "{operation} failed with SQLite code {extended}: {text}" with
// the SQLite detail. With a handle the codes and the text come from the
// handle (the text with invalid UTF-8 replaced), never from `code`; without
// one the codes are `code` and the text is "database handle unavailable".
TessoraDbRuntimeError sqlite_failure(sqlite3* handle, std::string_view operation, int code);

}  // namespace tessoradb::runtime
