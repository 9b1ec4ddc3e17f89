// The head of the replay queue leaving it after its replay: with the commit
// the replay produced (which stays in the outbox, to be published like any
// local commit), or without one when the replay needed none.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"

namespace tessoradb::runtime {
namespace {

// "replay-done:" + SHA-256 hex of the rebase identifier, NUL, the head's
// sequence in decimal, NUL and its transaction: a retried completion of the
// same head of the same rebase presents the same group.
std::string completion_group_id(const RebaseState& state, std::uint64_t sequence,
                                const TransactionId& transaction_id) {
  std::string preimage(state.identifier.text());
  preimage.push_back('\0');
  preimage.append(std::to_string(sequence));
  preimage.push_back('\0');
  preimage.append(transaction_id.text());
  return "replay-done:" + std::string(Digest::of(preimage).text());
}

}  // namespace

Result<TransactionId> LocalBranch::complete_replay_commit(GroupFlush flush) {
  const InvariantCheck check(*this);
  return complete_first_replay(true, flush);
}

Result<TransactionId> LocalBranch::satisfy_replay_without_commit(GroupFlush flush) {
  const InvariantCheck check(*this);
  return complete_first_replay(false, flush);
}

// The step both completions share, `committed` choosing which.
Result<TransactionId> LocalBranch::complete_first_replay(bool committed, GroupFlush flush) {
  const InvariantCheck check(*this);
  // Also checked here, not only by the two public forms: a closed branch's
  // store must not be written, whoever asks.
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!rebase_state_ || rebase_state_->phase != RebasePhase::Replaying || replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation, "no replay transaction is awaiting completion");
  }
  const ReplayItem& head = replay_queue_.front();
  auto transaction_id = branch_state::replay_transaction_id(head.recipe.transaction_id());
  if (!transaction_id) return std::unexpected(std::move(transaction_id.error()));

  // Through the outbox's index, whose transaction ids are unique: a walk
  // of the outbox here made a replay of N commits cost N^2 / 2 id
  // comparisons, seconds for a backlog of thousands.
  const std::optional<std::size_t> produced = outbox_.find(*transaction_id);
  if (committed) {
    if (!produced) {
      return fail(ErrorKind::ContractViolation, "replay did not produce its expected commit");
    }
    auto stored = outbox_.with_recipe(*storage_, *produced);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->recipe() != head.recipe) {
      return fail(ErrorKind::ContractViolation, "replay did not produce its expected commit");
    }
  } else if (produced) {
    return fail(ErrorKind::ContractViolation, "satisfied replay unexpectedly produced a commit");
  }

  std::vector<LocalOperation> operations;
  operations.push_back(
      LocalOperation::remove(branch_state::replay_name(head.sequence, *transaction_id)));
  if (replay_queue_.size() == 1) {
    operations.push_back(
        LocalOperation::remove(branch_state::name(branch_state::kRebaseStateName)));
  }
  auto group = GroupId::parse(completion_group_id(*rebase_state_, head.sequence, *transaction_id));
  if (!group) return std::unexpected(group.error().into(ErrorKind::InternalFailure));
  auto applied = commit_group(*group, operations, flush == GroupFlush::Now);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "replay completion receipt left the queue unchanged");
  }

  replay_queue_.erase(replay_queue_.begin());
  if (replay_queue_.empty()) rebase_state_.reset();
  refresh_protected();
  return std::move(*transaction_id);
}

}  // namespace tessoradb::runtime
