/*
 * Keeps verdicts in a ring of eight slots, searched from the slot that matched last and
 * overwritten in the order they were filled.
 */
#include "app/sdk/readonly_verdicts.hpp"

#include "app/sdk/statement_lexer.hpp"

namespace tessoradb::app {

std::optional<bool> ReadonlyVerdicts::find(std::string_view sql) noexcept {
  // Free slots hold empty texts, so an empty text would match one and return its default false.
  if (sql.empty()) return std::nullopt;
  for (std::size_t step = 0; step < kKept; ++step) {
    const std::size_t index = (last_ + step) % kKept;
    const Verdict& verdict = kept_[index];
    if (verdict.sql.size() == sql.size() && verdict.sql == sql) {
      last_ = index;
      return verdict.readonly;
    }
  }
  return std::nullopt;
}

void ReadonlyVerdicts::remember(std::string_view sql, bool readonly) {
  if (sql.empty() || sql.size() > kLongestKept || !readonly_verdict_follows_from_text(sql)) return;
  // Tests that a verdict is present, not that it is true, so no text fills two slots.
  if (find(sql)) return;
  Verdict& slot = kept_[next_];
  slot.sql.assign(sql);
  slot.readonly = readonly;
  last_ = next_;
  next_ = (next_ + 1) % kKept;
}

bool readonly_verdict_follows_from_text(std::string_view sql) noexcept {
  const StatementHead head(sql);
  return head.is("select") || head.is("insert") || head.is("update") || head.is("delete") ||
         head.is("replace") || head.is("with") || head.is("values");
}

}  // namespace tessoradb::app
