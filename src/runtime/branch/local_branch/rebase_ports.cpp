// The branch's own answers to the rebase preparer: what it holds on the
// local side of a lost publication or a resync. A durable staged rebase of
// the same kind and starting point is handed back to be resumed; any other
// rebase in progress keeps the preparer away.
#include <utility>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {

Result<std::optional<RebaseState>> LocalBranch::inspect_conflict(
    const Digest& sync_identifier, const std::optional<Digest>& base) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!frozen_prefix_ || frozen_prefix_->identifier != sync_identifier ||
      frozen_prefix_->snapshot.base_revision != base) {
    return fail(ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");
  }
  if (!rebase_state_) return std::optional<RebaseState>();
  const RebaseState& state = *rebase_state_;
  if (state.phase != RebasePhase::Staged || state.kind != RebaseKind::Conflict ||
      state.sync_identifier != sync_identifier || state.previous_base != base) {
    return std::unexpected(sync::winner_already_staged());
  }
  return std::optional<RebaseState>(state);
}

Result<ResyncInspection> LocalBranch::inspect_resync() {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (rebase_state_ &&
      (rebase_state_->kind != RebaseKind::Resync || rebase_state_->phase != RebasePhase::Staged ||
       rebase_state_->previous_base != base_revision_)) {
    return std::unexpected(sync::winner_already_staged());
  }
  return ResyncInspection{.rebase_state = rebase_state_,
                          .base_revision = base_revision_,
                          .engine_profile = identity_.engine_profile,
                          .encryption_key = encryption_key_,
                          .has_frozen_prefix = frozen_prefix_ != nullptr,
                          .frozen_transaction_ids = frozen_prefix_
                                                        ? frozen_prefix_->snapshot.transaction_ids()
                                                        : std::vector<TransactionId>(),
                          .client_id = identity_.client_id.str()};
}

}  // namespace tessoradb::runtime
