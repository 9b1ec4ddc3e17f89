// Text crossing between the bridge and DuckDB: DuckDB's C strings copied in
// as checked UTF-8, and our messages handed to DuckDB's error setters.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "analytics/analytics_errors.hpp"

namespace tessoradb::analytics {

// A copy of the NUL-terminated `text` DuckDB returned; refused when null
// ("{context} is null") or not UTF-8 ("{context} is not UTF-8"). The pointer
// stays its producer's.
std::expected<std::string, DuckDbError> c_string(const char* text, std::string_view context);

// A text as DuckDB's error setters take it: every NUL byte written as the
// two characters `\` and `0`, so the whole message survives.
std::string error_message(std::string_view text);

}  // namespace tessoradb::analytics
