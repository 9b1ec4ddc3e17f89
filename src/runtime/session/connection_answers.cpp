#include "runtime/session/connection_answers.hpp"

#include <algorithm>
#include <cctype>

namespace tessoradb::runtime {
namespace {

constexpr std::uint8_t kUnknown = 0;
constexpr std::uint8_t kOutside = 1;
constexpr std::uint8_t kInside = 2;
constexpr std::uint8_t kTransactionBits = 3;
constexpr std::uint8_t kAttached = 4;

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
      const std::size_t end = sql.find("*/", 2);
      if (end == std::string_view::npos) return {};
      sql.remove_prefix(end + 2);
    } else {
      return sql;
    }
  }
}

}  // namespace

bool readonly_verdict_is_textual(std::string_view sql) noexcept {
  const std::string_view rest = skip_space_and_comments(sql);
  std::size_t length = 0;
  while (length < rest.size() && std::isalpha(static_cast<unsigned char>(rest[length])) != 0) {
    ++length;
  }
  // A keyword runs into nothing that would make it part of a longer name.
  if (length < rest.size()) {
    const auto next = static_cast<unsigned char>(rest[length]);
    if (std::isalnum(next) != 0 || next == '_' || next == '$' || next >= 0x80) return false;
  }
  std::string keyword(rest.substr(0, length));
  std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return keyword == "select" || keyword == "insert" || keyword == "update" ||
         keyword == "delete" || keyword == "replace" || keyword == "with" || keyword == "values";
}

std::optional<bool> ConnectionAnswers::in_transaction() const noexcept {
  switch (published_.load(std::memory_order_acquire) & kTransactionBits) {
    case kOutside: return false;
    case kInside: return true;
    default: return std::nullopt;
  }
}

void ConnectionAnswers::publish(std::optional<bool> inside, bool attached) noexcept {
  std::uint8_t value = !inside ? kUnknown : *inside ? kInside : kOutside;
  if (attached) value |= kAttached;
  published_.store(value, std::memory_order_release);
}

std::optional<bool> ConnectionAnswers::readonly_verdict(std::string_view sql) const {
  if (sql.empty() || (published_.load(std::memory_order_acquire) & kAttached) == 0) {
    return std::nullopt;
  }
  const std::lock_guard lock(verdicts_mutex_);
  for (const Verdict& verdict : verdicts_) {
    if (verdict.sql == sql) return verdict.readonly;
  }
  return std::nullopt;
}

void ConnectionAnswers::remember_readonly_verdict(std::string_view sql, bool readonly) {
  if (sql.empty() || sql.size() > kLongestRemembered || !readonly_verdict_is_textual(sql)) return;
  const std::lock_guard lock(verdicts_mutex_);
  for (const Verdict& verdict : verdicts_) {
    if (verdict.sql == sql) return;
  }
  Verdict& slot = verdicts_[next_verdict_];
  slot.sql.assign(sql);
  slot.readonly = readonly;
  next_verdict_ = (next_verdict_ + 1) % kRemembered;
}

}  // namespace tessoradb::runtime
