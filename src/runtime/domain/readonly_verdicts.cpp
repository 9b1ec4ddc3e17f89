/*
 * Decides from the opening keyword alone whether a statement is of a kind whose verdict may be
 * remembered, without preparing it. Leading space and comments are stripped first, then the run of
 * letters that follows is compared with a fixed list, ignoring case. Text it cannot place, such as
 * an unclosed comment or empty input, gives false.
 */
#include "runtime/domain/readonly_verdicts.hpp"

#include <cctype>

namespace tessoradb::runtime {
namespace {

// The text after leading white space and comments; empty when a comment
// does not end.
std::string_view skip_space_and_comments(std::string_view sql) noexcept {
  for (;;) {
    std::size_t at = 0;
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])) != 0) ++at;
    sql.remove_prefix(at);
    if (sql.starts_with("--")) {
      const std::size_t end = sql.find('\n');
      if (end == std::string_view::npos) return {};
      sql.remove_prefix(end + 1);
    } else if (sql.starts_with("/*")) {
      // Searching from index 2 keeps the opening's star from also serving as the closing one.
      const std::size_t end = sql.find("*/", 2);
      if (end == std::string_view::npos) return {};
      sql.remove_prefix(end + 2);
    } else {
      return sql;
    }
  }
}

bool same_keyword(std::string_view word, std::string_view lower) noexcept {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool readonly_verdict_follows_from_text(std::string_view sql) noexcept {
  const std::string_view rest = skip_space_and_comments(sql);
  std::size_t length = 0;
  while (length < rest.size() && std::isalpha(static_cast<unsigned char>(rest[length])) != 0) {
    ++length;
  }
  // A keyword runs into nothing that would make it part of a longer name.
  if (length < rest.size()) {
    const auto next = static_cast<unsigned char>(rest[length]);
    // So "select*" and "SELECT(1)" pass, while "select1" and "with_x" are longer names and do not.
    if (std::isalnum(next) != 0 || next == '_' || next == '$' || next >= 0x80) return false;
  }
  const std::string_view keyword = rest.substr(0, length);
  for (const std::string_view kind :
       {"select", "insert", "update", "delete", "replace", "with", "values"}) {
    if (same_keyword(keyword, kind)) return true;
  }
  return false;
}

}  // namespace tessoradb::runtime
