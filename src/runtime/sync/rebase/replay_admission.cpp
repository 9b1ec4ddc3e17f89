/*
 * Compares a write the local branch is about to make with the head of the replay queue. Both
 * guards let everything through unless a rebase state is present and replaying, then refuse an
 * empty queue, then compare the transaction id and the recipe. They differ in how much of the
 * recipe must already match: all of it for a commit, a prefix for a prepare.
 */
#include "runtime/sync/rebase/replay_admission.hpp"

#include <algorithm>
#include <cstddef>

#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime::rebase {
namespace {

bool replaying(const std::optional<RebaseState>& state) {
  return state && state->phase == RebasePhase::Replaying;
}

Result<void> no_queued_transaction() {
  return std::unexpected(sync::replay_queue_empty());
}

// Whether `prepared` is a checked prefix of `queued`.
bool is_replay_prefix(const Recipe& prepared, const Recipe& queued) {
  if (prepared.transaction_id() != queued.transaction_id()) return false;
  const auto& statements = prepared.statements();
  const std::size_t n = statements.size();
  // Must come before std::equal, which reads n elements from the queued list and would otherwise
  // run past its end.
  if (queued.statements().size() < n) return false;
  if (!std::equal(statements.begin(), statements.end(), queued.statements().begin())) return false;
  if (prepared.context() != queued.context()) return false;

  const auto& outcomes = prepared.outcomes();
  const auto& queued_outcomes = queued.outcomes();
  // Outcomes missing on one side only are a mismatch; past these two tests both lists exist.
  if (!outcomes) return !queued_outcomes;
  if (!queued_outcomes) return false;
  // The last prepared statement may still end differently (the commit is
  // not taken yet), so only the outcomes before it must agree. Lists too
  // short to compare are refused rather than read past.
  const std::size_t compared = n == 0 ? 0 : n - 1;
  // With n = 3, compared is 2: both lists need at least two entries and the third outcome is not
  // looked at. With n of 0 or 1 no outcome is compared.
  if (outcomes->size() < compared || queued_outcomes->size() < compared) return false;
  return std::equal(outcomes->begin(), outcomes->begin() + static_cast<std::ptrdiff_t>(compared),
                    queued_outcomes->begin());
}

}  // namespace

Result<void> require_allowed_replay(const std::optional<RebaseState>& state, const ReplayItem* head,
                                    const TransactionId& transaction_id, const Recipe& recipe) {
  if (!replaying(state)) return {};
  if (head == nullptr) return no_queued_transaction();
  // The caller passes the id separately from the recipe, so a match on one does not imply a match
  // on the other.
  if (transaction_id.text() != head->recipe.transaction_id() || recipe != head->recipe) {
    return fail(ErrorKind::ContractViolation, "only the next durable replay recipe may write");
  }
  return {};
}

Result<void> require_allowed_replay_prefix(const std::optional<RebaseState>& state,
                                           const ReplayItem* head,
                                           const TransactionId& transaction_id,
                                           const Recipe& recipe) {
  if (!replaying(state)) return {};
  if (head == nullptr) return no_queued_transaction();
  if (transaction_id.text() != head->recipe.transaction_id() ||
      !is_replay_prefix(recipe, head->recipe)) {
    return fail(ErrorKind::ContractViolation, "only the next checked replay prefix may prepare");
  }
  return {};
}

}  // namespace tessoradb::runtime::rebase
