// Which prepared statements an analytical query in restricted mode may run:
// SELECT, and EXPLAIN unless it analyses (EXPLAIN ANALYZE runs the statement
// it explains). The engine reports the statement type; for EXPLAIN the text
// itself is read, by a lexer that knows just enough SQL to find the ANALYZE
// option without being misled by comments, quoted, escape or dollar-quoted
// literals. Malformed or unterminated text is refused, never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "analytics/analytics_errors.hpp"

namespace tessoradb::analytics {

// Statement types as the engine reports them for a prepared statement.
inline constexpr std::int32_t kSelectStatementType = 1;
inline constexpr std::int32_t kExplainStatementType = 4;

// Whether a statement the engine prepared as `statement_type` from `sql` may
// run.
bool statement_admitted(std::int32_t statement_type, std::string_view sql);

// Nothing when the statement may run, the refusal (contract flag set) when
// not.
std::expected<void, DuckDbError> admit_statement(std::int32_t statement_type,
                                                 std::string_view sql);

namespace admission_lexer {

// The text after any run of white space (every Unicode White_Space
// character), "--" comments up to and including their line feed, and "/* */"
// comments (not nested). An unterminated comment takes the rest.
std::string_view skip_gap(std::string_view text);
// {longest prefix of ASCII letters, digits and '_', rest}.
std::pair<std::string_view, std::string_view> take_word(std::string_view text);
// {longest prefix of ASCII letters, digits, '$', '_' and non-ASCII
// characters, rest}.
std::pair<std::string_view, std::string_view> take_token(std::string_view text);
// `text` starts with the opening quote. The text after the closing quote, or
// none when the literal is unterminated. A doubled quote stands for itself;
// with `backslash_escapes`, a backslash and the character after it are
// skipped together.
std::optional<std::string_view> skip_quoted(std::string_view text, bool backslash_escapes);

}  // namespace admission_lexer
}  // namespace tessoradb::analytics
