// A lexer over SQL text that never parses SQL: it finds the first keyword of
// a statement (past white space, byte-order marks, comments and empty
// statements) and whether the statement is an EXPLAIN, and decides from a
// PRAGMA's name whether it may change the database. Every function is pure
// and returns a view into the text it was given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// What the runtime saw a statement's PRAGMA to be: its name as written
// (without schema) and whether the statement supplies a value for it.
struct PragmaObservation {
  std::string name;
  bool has_value = false;

  bool operator==(const PragmaObservation&) const = default;
};

// The text after its leading gap: white space (a run starts at tab, line
// feed, form feed, carriage return or space and may continue with vertical
// tabs), byte-order marks, line comments and block comments, repeatedly. An
// unterminated comment swallows the rest; a lone "/*" is no gap.
std::string_view skip_sql_gap(std::string_view text) noexcept;

// The leading identifier (ASCII letters and digits, '_', '$' and any
// non-ASCII character) and the text after it; none when there is none.
std::optional<std::pair<std::string_view, std::string_view>> take_identifier(
    std::string_view text) noexcept;

// The statement's first identifier in ASCII lower case, past gaps and empty
// statements; empty when the statement does not start with one (a quoted
// word is no keyword).
std::string first_keyword(std::string_view text);

// Present exactly when the statement starts with the keyword EXPLAIN: the
// text after EXPLAIN (or EXPLAIN QUERY PLAN) and its gap.
std::optional<std::string_view> after_explain(std::string_view text) noexcept;

// A statement's first keyword as written (empty when it starts with none),
// lexed once for the admission questions below, which every statement asks.
struct StatementHead {
  std::string_view keyword;

  explicit StatementHead(std::string_view text) noexcept;
  // Whether the keyword is `lower` (given in lower case).
  bool is(std::string_view lower) const noexcept;
  bool explain() const noexcept { return is("explain"); }
};

// transaction_control_sql when the first keyword is begin, commit, end,
// release, rollback or savepoint.
Result<void> reject_transaction_control(std::string_view text);
Result<void> reject_transaction_control(const StatementHead& head);

// Whether the statement changes the database although SQLite may call it
// read-only: ATTACH, DETACH, a PRAGMA the runtime could not identify, and
// every PRAGMA outside the read-only lists. EXPLAIN never does.
bool special_mutating_intent(std::string_view text, const std::optional<PragmaObservation>& pragma);
bool special_mutating_intent(const StatementHead& head,
                             const std::optional<PragmaObservation>& pragma);

}  // namespace tessoradb::app
