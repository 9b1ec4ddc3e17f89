// Reads that branch access runs on every statement: small answers about the
// outbox, without copying it.
#include <algorithm>

#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

Result<std::uint64_t> LocalBranch::pending_commit_count() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.size();
}

Result<bool> LocalBranch::has_pending_transaction(const TransactionId& transaction_id) const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return std::ranges::any_of(outbox_, [&](const LocalCommit& commit) {
    return commit.transaction_id() == transaction_id;
  });
}

}  // namespace tessoradb::runtime
