/*
 * Packs a failed SQLite call's codes and message text into one runtime error.
 */
#include "runtime/sql/sqlite_failure.hpp"

#include <sqlite3.h>

#include <string>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {

TessoraDbRuntimeError sqlite_failure(sqlite3* handle, std::string_view operation, int code) {
  // The low byte of an extended code is its primary code: 2067 gives 19.
  int primary = code & 0xff;
  int extended = code;
  std::string text = capture::database_handle_unavailable_text();
  if (handle != nullptr) {
    primary = sqlite3_errcode(handle) & 0xff;
    extended = sqlite3_extended_errcode(handle);
    const char* message = sqlite3_errmsg(handle);
    // Copied at once, since SQLite owns the message buffer and later calls on the handle may
    // overwrite it.
    text = repaired_utf8(message != nullptr ? std::string(message) : std::string());
  }
  return TessoraDbRuntimeError(
      ErrorKind::Sqlite,
      capture::sqlite_call_failure_text(operation, extended, text),
      ErrorDetail{ErrorDetail::Sqlite{primary, extended}});
}

}  // namespace tessoradb::runtime
