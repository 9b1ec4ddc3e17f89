#include "runtime/sql/sql_text.hpp"

#include <array>

namespace tessoradb::runtime {

namespace {

bool starts_white_space(unsigned char byte) noexcept {
  return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

// A vertical tab (0x0B) continues a run but never starts one.
bool continues_white_space(unsigned char byte) noexcept {
  return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
}

bool word_byte(unsigned char byte) noexcept {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '$' || byte == '_' || byte >= 0x80;
}

// The position after the trivia that starts at `at`; ";" counts as trivia
// only when `skip_semicolons` is set.
std::size_t skip_trivia(std::string_view text, std::size_t at, bool skip_semicolons) noexcept {
  const std::size_t size = text.size();
  while (at < size) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (starts_white_space(byte)) {
      ++at;
      while (at < size && continues_white_space(static_cast<unsigned char>(text[at]))) ++at;
    } else if (text.substr(at, 3) == "\xEF\xBB\xBF") {
      at += 3;
    } else if (byte == '/' && at + 2 < size && text[at + 1] == '*') {
      // The closing pair must start after the opening one: "/*/" stays open.
      const std::size_t close = text.find("*/", at + 2);
      at = close == std::string_view::npos ? size : close + 2;
    } else if (byte == '-' && at + 1 < size && text[at + 1] == '-') {
      // The line feed itself is left to the white-space rule.
      const std::size_t line_end = text.find('\n', at + 2);
      at = line_end == std::string_view::npos ? size : line_end;
    } else if (skip_semicolons && byte == ';') {
      ++at;
    } else {
      break;
    }
  }
  return at;
}

}  // namespace

std::size_t leading_words(std::string_view sql, std::span<std::string_view> words) noexcept {
  std::size_t found = 0;
  std::size_t at = 0;
  while (found < words.size()) {
    at = skip_trivia(sql, at, found == 0);
    std::size_t end = at;
    while (end < sql.size() && word_byte(static_cast<unsigned char>(sql[end]))) ++end;
    if (end == at) break;
    words[found++] = sql.substr(at, end - at);
    at = end;
  }
  return found;
}

bool is_keyword(std::string_view word, std::string_view upper) noexcept {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool reads_as_query(std::string_view sql) noexcept {
  std::string_view first[1];
  if (leading_words(sql, first) == 0) return false;
  return is_keyword(first[0], "SELECT") || is_keyword(first[0], "WITH") ||
         is_keyword(first[0], "VALUES");
}

std::vector<std::string> leading_keywords(std::string_view sql, std::size_t max_words) {
  std::vector<std::string_view> found(max_words);
  found.resize(leading_words(sql, found));
  std::vector<std::string> words;
  words.reserve(found.size());
  for (std::string_view view : found) {
    std::string word(view);
    for (char& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool only_sql_trivia(std::string_view text) noexcept {
  return skip_trivia(text, 0, true) == text.size();
}

TransactionCommand transaction_command(std::string_view sql) {
  // Every captured statement is asked this. A statement that opens with a
  // letter opens with its first word, and only five letters begin a word
  // that matters here: the rest are answered without lexing.
  if (!sql.empty()) {
    const char lead = static_cast<char>(sql.front() & ~0x20);
    const bool letter = lead >= 'A' && lead <= 'Z';
    if (letter && lead != 'B' && lead != 'C' && lead != 'E' && lead != 'R' && lead != 'S') {
      return TransactionCommand::None;
    }
  }
  // Only ROLLBACK needs the words after the first, so the rest are read for
  // it alone.
  std::array<std::string_view, 3> words;
  if (leading_words(sql, std::span(words).first(1)) == 0) return TransactionCommand::None;
  const std::string_view first = words[0];
  if (is_keyword(first, "BEGIN") || is_keyword(first, "SAVEPOINT")) return TransactionCommand::Begin;
  if (is_keyword(first, "COMMIT") || is_keyword(first, "END")) return TransactionCommand::Commit;
  if (!is_keyword(first, "ROLLBACK")) return TransactionCommand::None;
  leading_words(sql, words);
  // Rolling back to a savepoint ends no transaction; absent words are empty.
  if (is_keyword(words[1], "TO") || (is_keyword(words[1], "TRANSACTION") && is_keyword(words[2], "TO"))) {
    return TransactionCommand::None;
  }
  return TransactionCommand::Rollback;
}

}  // namespace tessoradb::runtime
