/*
 * Decides whether a SQL statement may run, from its statement type and, for EXPLAIN, from its
 * text. SELECT passes on its type alone and types other than EXPLAIN are refused, while an EXPLAIN
 * is scanned for a request to ANALYZE. The scan is a small hand-written lexer whose helpers take a
 * view and return what remains of it, so text is consumed left to right without copying. Input the
 * option list scanner cannot follow is refused, and admit_statement turns a refusal into an error
 * value.
 */
#include "analytics/admission.hpp"

#include <cstddef>
#include <limits>
#include <span>

#include "runtime/domain/utf8.hpp"

namespace tessoradb::analytics {
namespace admission_lexer {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters because char may be signed, which would make bytes from 0x80 up negative and
// the comparison false.
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
// Wider than a word character, so a token such as analyze$x is read whole and does not match
// ANALYZE.
bool is_token_char(char c) { return is_word_char(c) || c == '$' || is_non_ascii(c); }

// The byte length of the White_Space character `text` starts with, or 0.
std::size_t white_space_length(std::string_view text) {
  // Reads the first byte unchecked, so text must not be empty; skip_gap's loop condition ensures
  // that.
  const auto c = static_cast<unsigned char>(text.front());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::size_t length = runtime::utf8_sequence_length(bytes);
  if (length < 2) return 0;
  // The shift drops the length marker from the lead byte, and each later byte adds six bits. For
  // C2 A0 the length is 2, so the mask is 0x1f, the lead gives 2, and (2 << 6) | 0x20 is 0xa0, a
  // no-break space.
  std::uint32_t scalar = bytes[0] & (0xffu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) scalar = (scalar << 6) | (bytes[i] & 0x3fu);
  const bool white = scalar == 0x85 || scalar == 0xa0 || scalar == 0x1680 ||
                     (scalar >= 0x2000 && scalar <= 0x200a) || scalar == 0x2028 ||
                     scalar == 0x2029 || scalar == 0x202f || scalar == 0x205f || scalar == 0x3000;
  return white ? length : 0;
}

std::string_view after(std::string_view text, std::size_t count) { return text.substr(count); }

}  // namespace

// Drops any run of comments and white space, in any mix. An unterminated block comment, or a line
// comment with no newline, consumes the rest and yields an empty view.
std::string_view skip_gap(std::string_view text) {
  while (!text.empty()) {
    if (text.starts_with("--")) {
      const std::size_t end = text.find('\n', 2);
      text = end == std::string_view::npos ? std::string_view() : after(text, end + 1);
    } else if (text.starts_with("/*")) {
      const std::size_t end = text.find("*/", 2);
      text = end == std::string_view::npos ? std::string_view() : after(text, end + 2);
    } else if (const std::size_t space = white_space_length(text); space > 0) {
      text = after(text, space);
    } else {
      break;
    }
  }
  return text;
}

std::pair<std::string_view, std::string_view> take_word(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_word_char(text[length])) ++length;
  return {text.substr(0, length), text.substr(length)};
}

std::pair<std::string_view, std::string_view> take_token(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_token_char(text[length])) ++length;
  return {text.substr(0, length), text.substr(length)};
}

// Expects text to start with the quote character and returns what follows the closing one, or
// nullopt if the literal never closes. A doubled quote stays inside: in 'it''s' the scan steps
// over both middle quotes and ends at the last.
std::optional<std::string_view> skip_quoted(std::string_view text, bool backslash_escapes) {
  const char quote = text.front();
  std::size_t at = 1;
  while (at < text.size()) {
    const char c = text[at];
    if (backslash_escapes && c == '\\') {
      at += 2;  // past the end: the literal is unterminated
    } else if (c == quote) {
      if (at + 1 < text.size() && text[at + 1] == quote) {
        at += 2;
      } else {
        return text.substr(at + 1);
      }
    } else {
      ++at;
    }
  }
  return std::nullopt;
}

}  // namespace admission_lexer

namespace {

using namespace admission_lexer;

bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only text is folded, so upper must already be in capitals. Folding by hand keeps the result
    // independent of the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool is_analyze(std::string_view word) {
  return equals_ignoring_ascii_case(word, "ANALYZE") ||
         equals_ignoring_ascii_case(word, "ANALYSE");
}

// The option list of EXPLAIN (...), `text` just after its '('. Whether it
// closes without an ANALYZE token at any depth outside literals.
bool option_list_admitted(std::string_view text) {
  // Starts at 1 for the parenthesis the caller has already consumed.
  std::uint32_t depth = 1;
  bool analyze = false;
  for (;;) {
    // Runs before each token, so two hyphens are taken as a comment here and only a single '-'
    // reaches the punctuation branch below.
    text = skip_gap(text);
    if (text.empty()) return false;
    const char c = text.front();
    if (c == '"' || c == '\'') {
      auto rest = skip_quoted(text, false);
      if (!rest) return false;
      text = *rest;
    } else if (c == '$') {
      std::size_t tag_end = 1;
      // A '$' is itself a token character, so it is excluded explicitly to stop at the end of the
      // tag. For $q$ tag_end stops at 2 and the delimiter is $q$; for $$ it stays 1 and the
      // delimiter is $$.
      while (tag_end < text.size() && is_token_char(text[tag_end]) && text[tag_end] != '$') {
        ++tag_end;
      }
      if (tag_end >= text.size() || text[tag_end] != '$') {
        if (tag_end == 1) return false;  // a lone '$'
        text = text.substr(tag_end);     // a positional parameter such as $1
        continue;
      }
      const std::string_view delimiter = text.substr(0, tag_end + 1);
      // Searching from past the opening delimiter keeps it from matching itself as the closing
      // one.
      const std::size_t close = text.find(delimiter, delimiter.size());
      if (close == std::string_view::npos) return false;
      text = text.substr(close + delimiter.size());
    } else if (c == '(') {
      // Saturates instead of wrapping to 0, which would make a later ')' look like the end of the
      // list.
      if (depth != std::numeric_limits<std::uint32_t>::max()) ++depth;
      text.remove_prefix(1);
    } else if (c == ')') {
      // This parenthesis closes the option list itself, so the answer is given here and the text
      // after it is not examined.
      if (depth < 2) return !analyze;
      --depth;
      text.remove_prefix(1);
    } else if (c == '+' || c == ',' || c == '-' || c == '.') {
      text.remove_prefix(1);
    } else if (is_ascii_digit(c)) {
      // Takes letters joined to the number too, so 1e5 is one token and its tail is not read as a
      // separate word.
      text = take_token(text).second;
    } else if (is_ascii_letter(c) || c == '_' || is_non_ascii(c)) {
      auto [token, rest] = take_token(text);
      // Only the option's presence counts, not its value, so (ANALYZE false) is refused as well.
      if (is_analyze(token)) analyze = true;
      text = rest;
      // An E directly before the quote makes backslash an escape. In E'a\'b' the escaped quote is
      // skipped and the literal ends after b; read without escapes, it would end before b and the
      // rest would be scanned as tokens.
      if ((token == "E" || token == "e") && text.starts_with('\'')) {
        auto literal_end = skip_quoted(text, true);
        if (!literal_end) return false;
        text = *literal_end;
      }
    } else {
      return false;
    }
  }
}

bool explain_admitted(std::string_view sql) {
  // Passes over empty statements before the first word, so ; ; EXPLAIN is still recognised as
  // EXPLAIN.
  for (;;) {
    sql = skip_gap(sql);
    if (!sql.starts_with(';')) break;
    sql.remove_prefix(1);
  }
  auto [first, rest] = take_word(sql);
  if (!equals_ignoring_ascii_case(first, "EXPLAIN")) return true;
  rest = skip_gap(rest);
  // Without a parenthesis, ANALYZE counts only as the very next word, with comments and white
  // space between them ignored.
  if (!rest.starts_with('(')) return !is_analyze(take_word(rest).first);
  return option_list_admitted(rest.substr(1));
}

}  // namespace

bool statement_admitted(std::int32_t statement_type, std::string_view sql) {
  if (statement_type == kSelectStatementType) return true;
  if (statement_type != kExplainStatementType) return false;
  return explain_admitted(sql);
}

std::expected<void, DuckDbError> admit_statement(std::int32_t statement_type,
                                                 std::string_view sql) {
  if (statement_admitted(statement_type, sql)) return {};
  return std::unexpected(errors::statement_not_admitted());
}

}  // namespace tessoradb::analytics
