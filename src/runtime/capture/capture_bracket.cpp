/*
 * Collects what one transaction records until it becomes a recipe. Statements and change summaries
 * live in separate lists but share one numbering of places, while `outcomes` follows both, so
 * recording and undoing must keep the three in step. `take_recipe` hands the lists over, after
 * which `give_back` restores them or `clear` ends the bracket. `BracketedCapture` puts the state
 * checks in front of these steps.
 */
#include "runtime/capture/capture_bracket.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "runtime/platform/memory_advice.hpp"

namespace tessoradb::runtime {

// An identifier that is already armed blocks a second one, so it cannot be replaced unnoticed.
Result<void> CaptureBracket::arm(TransactionId identifier) {
  if (active || armed_transaction_id || transaction_id) {
    return fail(ErrorKind::ContractViolation,
                "replay transaction ID requires an idle unarmed capture");
  }
  armed_transaction_id = std::move(identifier);
  return {};
}

namespace {

// The room a list holding `capacity` entries is given to take `needed`:
// none when it has it, else at least twice its room, as a vector grows.
std::size_t room_for(std::size_t capacity, std::size_t needed) {
  // Capacity 8 with 9 needed gives 16, and capacity 0 with 100 needed gives 100.
  return capacity >= needed ? capacity : std::max(needed, capacity * 2);
}

}  // namespace

void CaptureBracket::make_room_for_statement() {
  if (taken) return;
  // After a bracket of 1,000 stored statements, an empty list asks for 1,000 at once; a list with
  // entries asks for one more than it holds.
  const std::size_t needed =
      std::max(statements.size() + 1, statements.empty() ? last_recorded : 0);
  if (statements.capacity() < needed) {
    statements.reserve(room_for(statements.capacity(), needed));
    platform::advise_huge_pages_if_large(statements.data(),
                                         statements.capacity() * sizeof(Statement));
  }
  // The last argument is the byte offset just past the entry about to be written.
  statements_ahead.before_writing(statements.data(), statements.capacity() * sizeof(Statement),
                                  (statements.size() + 1) * sizeof(Statement));
}

Result<void> CaptureBracket::record_outcome(std::optional<std::string> context,
                                            std::vector<std::string> settings) {
  // This is read before `record` so that it describes the bracket as it was before this
  // statement's outcome.
  const bool first = statements.empty() && !outcomes.outcomes_started();
  auto recorded = outcomes.record(places(), std::move(context), std::move(settings));
  if (!recorded) return recorded;
  // The entry this statement completes, in the room the statements have.
  const std::size_t needed = std::max(statements.size() + 1, first ? last_recorded : 0);
  const std::span<const std::byte> moved = outcomes.reserve(room_for(outcomes.capacity(), needed));
  platform::advise_huge_pages_if_large(moved.data(), moved.size());
  const std::span<const std::byte> room = outcomes.room();
  outcomes_ahead.before_writing(room.data(), room.size(),
                                (outcomes.completed() + 1) * OutcomeRuns::kEntryBytes);
  return recorded;
}

Result<void> CaptureBracket::record_summary(ChangeSummary summary,
                                            std::optional<std::string> context) {
  // The place counts both lists: after 3 statements and 1 summary, the new summary gets place 4.
  const std::size_t place = places();
  summaries.mark(place, summary);
  if (auto recorded = outcomes.record_summary(std::move(context)); !recorded) {
    // The mark is undone when the outcome is refused, otherwise later places would be off by one
    // against the outcomes.
    summaries.unmark(place);
    return recorded;
  }
  return {};
}

Result<void> CaptureBracket::unrecord_last(const Statement& statement) {
  // The last place decides which list holds the latest entry. If it is marked, the summary is
  // turned back into its statement for the comparison; if not, the latest entry is at the back of
  // `statements`.
  if (const std::size_t count = places(); count != 0) {
    if (const std::optional<ChangeSummary> summary = summaries.at(count - 1)) {
      if (change_summary_statement(*summary) != statement) {
        return fail(ErrorKind::ContractViolation,
                    "failed statement is not the latest recipe entry");
      }
      summaries.unmark(count - 1);
      outcomes.unrecord_summary();
      return {};
    }
  }
  if (statements.empty() || statements.back() != statement) {
    return fail(ErrorKind::ContractViolation, "failed statement is not the latest recipe entry");
  }
  statements.pop_back();
  outcomes.unrecord_last();
  return {};
}

Result<void> CaptureBracket::assign_identity(TransactionIdSource& source) {
  // The first identity stays for the rest of the bracket, so repeated calls draw nothing more from
  // the source.
  if (transaction_id) return {};
  if (armed_transaction_id) {
    transaction_id = armed_transaction_id;
    return {};
  }
  auto drawn = source.next_transaction_id();
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  transaction_id = std::move(*drawn);
  return {};
}

Result<Recipe> CaptureBracket::recipe() const {
  return outcomes.recipe(transaction_id ? transaction_id->text() : std::string_view(), statements,
                         summaries);
}

Result<Recipe> CaptureBracket::take_recipe() {
  // The size is read before the call below, which empties `statements` on success.
  const std::size_t stored = statements.size();
  Result<Recipe> made = outcomes.take_recipe(
      transaction_id ? transaction_id->text() : std::string_view(), statements, summaries);
  if (made) {
    taken = *made;
    taken_stored = stored;
  }
  return made;
}

void CaptureBracket::give_back() {
  if (!taken) return;
  const RecipeValues<Statement> values = taken->statements();
  statements.clear();
  statements.reserve(taken_stored);
  summaries.clear();
  // Splits the recipe back into the two lists. Of places 0 to 3 with a summary at 2, the mark goes
  // to 2 and `statements` receives places 0, 1 and 3.
  for (std::size_t place = 0; place < values.size(); ++place) {
    if (const std::optional<ChangeSummary> summary = values.summary_at(place)) {
      summaries.mark(place, *summary);
    } else {
      statements.push_back(values[place]);
    }
  }
  // `taken` is reset last because the outcomes are still restored from it here.
  outcomes.give_back(*taken);
  taken.reset();
}

// The shape must be saved before the lists are emptied. A bracket with 40 stored entries leaves
// `last_recorded` at 40, and a second clear finds nothing recorded and keeps it.
void CaptureBracket::clear() noexcept {
  // A bracket is cleared again before the next one: only one that recorded
  // something sets the shape.
  if (recorded() != 0) last_recorded = taken ? taken_stored : statements.size();
  active = false;
  rollback_only = false;
  signalled = false;
  transaction_id.reset();
  statements.clear();
  summaries.clear();
  taken.reset();
  taken_stored = 0;
  outcomes.clear();
  replay_guard = false;
  statements_ahead.forget();
  outcomes_ahead.forget();
}

Result<void> BracketedCapture::arm_transaction_id(TransactionId transaction_id) {
  if (auto open = require_open(); !open) return open;
  return bracket_.arm(std::move(transaction_id));
}

Result<void> BracketedCapture::record_checked_under(Statement statement,
                                                    std::optional<std::string> context,
                                                    std::vector<std::string> settings) {
  if (auto open = require_bracket(); !open) return open;
  // The outcome goes in first, so when it is refused the statement is never recorded.
  if (auto recorded = bracket_.record_outcome(std::move(context), std::move(settings)); !recorded) {
    return recorded;
  }
  return record_in_bracket(std::move(statement));
}

Result<void> BracketedCapture::record_change_summary(ChangeSummary summary,
                                                     std::optional<std::string> context) {
  if (auto open = require_bracket(); !open) return open;
  // A summary does not pass through `record_in_bracket`, so the capture's further checks have to
  // be asked for here.
  if (auto recordable = require_recordable(); !recordable) return recordable;
  return bracket_.record_summary(summary, std::move(context));
}

Result<void> BracketedCapture::complete_statement(StatementOutcome outcome) {
  if (auto open = require_bracket(); !open) return open;
  return bracket_.outcomes.complete(std::move(outcome));
}

// Needs neither an open capture nor a bracket, so the flag can be set ahead of a transaction.
void BracketedCapture::set_rollback_observer(const std::shared_ptr<std::atomic<bool>>& flag) {
  bracket_.outcomes.set_rollback_observer(flag);
}

Result<void> BracketedCapture::mark_rollback_only() {
  if (auto open = require_open(); !open) return open;
  if (bracket_.active) bracket_.rollback_only = true;
  return {};
}

}  // namespace tessoradb::runtime
