#include "runtime/domain/capture_outcomes.hpp"

#include <algorithm>

namespace tessoradb::runtime {
Result<void> CaptureOutcomes::record(std::uint64_t recorded, std::optional<std::string> context,
                                     std::vector<std::string> settings) {
  if (!outcomes_) {
    if (recorded != 0) {
      return fail(ErrorKind::ContractViolation, "checked capture cannot follow legacy statements");
    }
    // The first checked statement: nothing can be pending yet. An empty
    // list allocates nothing, so nothing here can fail halfway.
    outcomes_.emplace();
    settings_ = std::move(settings);
  } else if (pending_) {
    return fail(ErrorKind::ContractViolation, "preceding statement is incomplete");
  }
  pending_ = true;
  if (!context_) context_ = std::move(context);
  ++change_count_;
  return {};
}

Result<void> CaptureOutcomes::record_summary(std::optional<std::string> context) {
  if (!outcomes_) {
    return fail(ErrorKind::ContractViolation, "change summary precedes checked statements");
  }
  if (pending_) return fail(ErrorKind::ContractViolation, "preceding statement is incomplete");
  if (!context_) context_ = std::move(context);
  change_count_ += 2;
  return {};
}

Result<void> CaptureOutcomes::complete(StatementOutcome outcome) {
  if (!outcomes_ || (outcomes_->empty() && !pending_)) {
    return fail(ErrorKind::ContractViolation, "no checked statement is pending");
  }
  // A statement that committed is not completed: it stays pending until
  // `recipe` records the commit. Accepting `PhysicalCommit` here would only
  // surface later, as a refused recipe at the commit itself.
  if (!pending_ || !outcome.valid() || outcome.is_physical_commit()) {
    return fail(ErrorKind::ContractViolation, "invalid statement completion");
  }
  outcomes_->push_back(std::move(outcome));
  pending_ = false;
  ++change_count_;
  return {};
}

Result<Recipe> CaptureOutcomes::recipe(std::string_view transaction_id,
                                       std::vector<Statement> statements,
                                       SummaryMarks summaries) const {
  CaptureOutcomes copy;
  copy.settings_ = settings_;
  copy.outcomes_ = outcomes_;
  copy.pending_ = pending_;
  copy.context_ = context_;
  return copy.take_recipe(transaction_id, statements, summaries);
}

Result<Recipe> CaptureOutcomes::take_recipe(std::string_view transaction_id,
                                            std::vector<Statement>& statements,
                                            SummaryMarks& summaries) {
  // Summaries are recorded only after a checked statement: a legacy
  // bracket has none.
  if (!outcomes_) {
    auto legacy = Recipe::create_taking(transaction_id, statements);
    if (!legacy) return fail(legacy.error().into(ErrorKind::ContractViolation));
    return std::move(*legacy);
  }
  // Only the last entry can be pending (see the fields), so every entry
  // before a pending last one is complete.
  if (!pending_ || outcomes_->size() + 1 != statements.size()) {
    return fail(ErrorKind::ContractViolation,
                "physical commit requires one pending terminal event");
  }
  OutcomeRuns& outcomes = *outcomes_;
  outcomes.push_back(StatementOutcome::physical_commit());
  auto checked =
      Recipe::checked_taking(transaction_id, statements, outcomes, summaries, context_, settings_);
  if (!checked) {
    outcomes.pop_back();
    return fail(checked.error().into(ErrorKind::ContractViolation));
  }
  return std::move(*checked);
}

void CaptureOutcomes::give_back(const Recipe& recipe) {
  if (!outcomes_ || !outcomes_->empty() || !recipe.outcomes() || recipe.outcomes()->empty()) {
    return;
  }
  // The stored entries but the commit's, which is pending again.
  const RecipeValues<StatementOutcome> taken = *recipe.outcomes();
  for (std::size_t place = 0; place + 1 < taken.size(); ++place) {
    if (!taken.summary_at(place)) outcomes_->push_back(taken[place]);
  }
}

std::optional<std::vector<CaptureOutcomes::Entry>> CaptureOutcomes::outcomes() const {
  if (!outcomes_) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(outcomes_->size() + 1);
  for (std::size_t entry = 0; entry < outcomes_->size(); ++entry) {
    entries.emplace_back((*outcomes_)[entry]);
  }
  if (pending_) entries.emplace_back();
  return entries;
}

void CaptureOutcomes::unrecord_last() noexcept {
  if (pending_) {
    pending_ = false;
  } else if (outcomes_ && !outcomes_->empty()) {
    outcomes_->pop_back();
  }
  ++change_count_;
}

void CaptureOutcomes::clear() noexcept {
  settings_.clear();
  outcomes_.reset();
  pending_ = false;
  context_.reset();
  change_count_ = 0;
  rollback_observer_.reset();
  commit_observer_.reset();
}

}  // namespace tessoradb::runtime
