// What the library reads from SQL text before SQLite sees it: the leading
// keywords of a statement, whether a text is nothing but trivia, and the
// transaction effect a statement names.
//
// The scanner follows SQLite's tokenizer for white space and comments, so it
// agrees with SQLite about where a statement's text ends: a vertical tab is
// white space only after another white-space byte, "/*" as the last two bytes
// is not a comment, and an unterminated block comment runs to the end. It
// works on bytes and never decodes characters; every byte of 0x80 or more is
// a word byte.
//
// Pure: no state, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessoradb::runtime {

// The transaction effect of a statement. The ordinals are fixed.
enum class TransactionCommand : std::uint8_t {
  None = 0,
  Begin = 1,
  Commit = 2,
  Rollback = 3,
};

// Up to `max_words` (at least 1) leading keywords, ASCII letters upper-cased.
// Trivia and, before the first word, ";" are skipped; the scan stops at the
// first byte that is neither trivia nor a word byte (a quote, a bracket, an
// operator, a ";" after the first word).
std::vector<std::string> leading_keywords(std::string_view sql, std::size_t max_words);

// The same words as `leading_keywords`, up to `words.size()` of them, as they
// stand in `sql` (not upper-cased) and without allocating; returns how many
// were found. For the checks made on every statement.
std::size_t leading_words(std::string_view sql, std::span<std::string_view> words) noexcept;

// Whether `word` is the keyword `upper` (upper-case ASCII) once its ASCII
// letters are upper-cased.
bool is_keyword(std::string_view word, std::string_view upper) noexcept;

// Whether the statement's first keyword is SELECT, WITH or VALUES: a cheap
// sign that it may be a plain read, before SQLite says whether it is one.
bool reads_as_query(std::string_view sql) noexcept;

// Whether the whole text is white space, byte-order marks, comments and ";".
// The empty text is trivia.
bool only_sql_trivia(std::string_view text) noexcept;

// Begin for BEGIN and SAVEPOINT; Commit for COMMIT and END; Rollback for
// ROLLBACK unless it rolls back to a savepoint (ROLLBACK [TRANSACTION] TO);
// None for everything else, RELEASE and the empty text included.
TransactionCommand transaction_command(std::string_view sql);

}  // namespace tessoradb::runtime
