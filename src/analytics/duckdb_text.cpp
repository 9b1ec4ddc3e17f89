/*
 * Copies DuckDB's C strings into owned, checked strings and escapes outgoing messages.
 */
#include "analytics/duckdb_text.hpp"

#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::analytics {

std::expected<std::string, DuckDbError> c_string(const char* text, std::string_view context) {
  if (text == nullptr)
    return std::unexpected(DuckDbError(runtime::format_message("{} is null", context)));
  std::string copy(text);
  // Checks the copy, so what was validated is exactly what is returned.
  if (!runtime::is_valid_utf8(copy)) {
    return std::unexpected(DuckDbError(runtime::not_utf8_text(context)));
  }
  return copy;
}

std::string error_message(std::string_view text) {
  std::string message;
  // A lower bound: each NUL adds one byte, so three bytes `a`, NUL, `b` become four.
  message.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      message += "\\0";
    } else {
      message.push_back(c);
    }
  }
  return message;
}

}  // namespace tessoradb::analytics
