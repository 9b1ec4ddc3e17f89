#include "runtime/domain/capture_outcomes.hpp"

#include <algorithm>

namespace tessoradb::runtime {
namespace {

bool pending(const CaptureOutcomes::Entry& entry) noexcept {
  return !entry.has_value();
}

}  // namespace

Result<void> CaptureOutcomes::record(std::uint64_t recorded, std::optional<std::string> context,
                                     std::vector<std::string> settings) {
  if (!outcomes_) {
    if (recorded != 0) {
      return fail(ErrorKind::ContractViolation, "checked capture cannot follow legacy statements");
    }
    // The first checked statement: nothing can be pending yet. Build the new
    // list before touching any member, so a failed allocation changes
    // nothing.
    std::vector<Entry> entries(1);
    outcomes_ = std::move(entries);
    settings_ = std::move(settings);
  } else {
    // Only the last entry can be pending (see the field), so one look
    // suffices however long the transaction is.
    if (!outcomes_->empty() && pending(outcomes_->back())) {
      return fail(ErrorKind::ContractViolation, "preceding statement is incomplete");
    }
    outcomes_->emplace_back();
  }
  if (!context_) context_ = std::move(context);
  ++change_count_;
  return {};
}

Result<void> CaptureOutcomes::complete(StatementOutcome outcome) {
  if (!outcomes_ || outcomes_->empty()) {
    return fail(ErrorKind::ContractViolation, "no checked statement is pending");
  }
  // A statement that committed is not completed: it stays pending until
  // `recipe` records the commit. Accepting `PhysicalCommit` here would only
  // surface later, as a refused recipe at the commit itself.
  if (!pending(outcomes_->back()) || !outcome.valid() || outcome.is_physical_commit()) {
    return fail(ErrorKind::ContractViolation, "invalid statement completion");
  }
  outcomes_->back() = std::move(outcome);
  ++change_count_;
  return {};
}

Result<Recipe> CaptureOutcomes::recipe(std::string transaction_id,
                                       std::vector<Statement> statements) const {
  return take_recipe(std::move(transaction_id), statements);
}

Result<Recipe> CaptureOutcomes::take_recipe(std::string transaction_id,
                                            std::vector<Statement>& statements) const {
  if (!outcomes_) {
    auto legacy = Recipe::create_taking(std::move(transaction_id), statements);
    if (!legacy) return fail(legacy.error().into(ErrorKind::ContractViolation));
    return std::move(*legacy);
  }
  const std::vector<Entry>& entries = *outcomes_;
  if (entries.empty() || entries.size() != statements.size() || !pending(entries.back())) {
    return fail(ErrorKind::ContractViolation,
                "physical commit requires one pending terminal event");
  }
  std::vector<StatementOutcome> outcomes;
  outcomes.reserve(entries.size());
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    if (pending(entries[i])) {
      return fail(ErrorKind::ContractViolation, "physical commit has an incomplete prefix");
    }
    outcomes.push_back(*entries[i]);
  }
  outcomes.push_back(StatementOutcome::physical_commit());

  auto checked = Recipe::checked_taking(std::move(transaction_id), statements,
                                        std::move(outcomes), context_, settings_);
  if (!checked) return fail(checked.error().into(ErrorKind::ContractViolation));
  return std::move(*checked);
}

void CaptureOutcomes::unrecord_last() noexcept {
  if (outcomes_ && !outcomes_->empty()) outcomes_->pop_back();
  ++change_count_;
}

void CaptureOutcomes::clear() noexcept {
  settings_.clear();
  outcomes_.reset();
  context_.reset();
  change_count_ = 0;
  rollback_observer_.reset();
  commit_observer_.reset();
}

}  // namespace tessoradb::runtime
