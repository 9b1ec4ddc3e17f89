// Reads that branch access runs on every statement: small answers about the
// outbox, without copying it.
#include <cassert>

#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

Result<std::uint64_t> LocalBranch::pending_commit_count() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.size();
}

Result<std::vector<TransactionId>> LocalBranch::pending_transaction_ids() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::vector<TransactionId> ids;
  ids.reserve(outbox_.size());
  for (const LocalCommit& commit : outbox_) ids.push_back(commit.transaction_id());
  return ids;
}

Result<bool> LocalBranch::has_pending_transaction(const TransactionId& transaction_id) const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return find_pending(transaction_id) != nullptr;
}

const LocalCommit* LocalBranch::find_pending(const TransactionId& transaction_id) const {
  const std::optional<std::uint64_t> found = outbox_sequences_.find(transaction_id.text());
  if (!found) return nullptr;
  // Outbox sequences are contiguous, so the sequence is the position.
  const LocalCommit& commit = outbox_[*found - outbox_.front().sequence()];
  assert(commit.transaction_id() == transaction_id);
  return &commit;
}

}  // namespace tessoradb::runtime
