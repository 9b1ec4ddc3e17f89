// The branch's side of its outbox: the reads branch access runs on every
// statement, answered without copying the outbox, and the two writes the
// outbox asks for beside the branch's own changes (its checkpoint at close,
// and the check of the records the open trusted).
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

Result<std::uint64_t> LocalBranch::pending_commit_count() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.size();
}

Result<std::vector<TransactionId>> LocalBranch::pending_transaction_ids() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.transaction_ids();
}

Result<bool> LocalBranch::has_pending_transaction(const TransactionId& transaction_id) const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.find(transaction_id).has_value();
}

namespace {
// Once the outbox's records are checked, the store's own records an open
// took on trust follow, a share per turn as long as a batch of one-row
// commits' records takes to read.
constexpr std::uint64_t kStoredBytesPerTurn = std::uint64_t{4} << 20;
}  // namespace

Result<void> LocalBranch::read_pending_records(local_branch::PendingRecordBatch& batch,
                                               std::size_t most, std::size_t most_bytes) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.read_unchecked(*storage_, batch, most, most_bytes);
}

bool LocalBranch::pending_records_checked(const local_branch::PendingRecordBatch& batch,
                                          std::optional<std::string> damage) {
  if (!outbox_.records_checked(batch, std::move(damage))) return false;
  if (!require_open()) return true;
  // A store that fails a read ends the check, as for the outbox's records:
  // the readers of each record meet the failure themselves.
  auto stored = storage_->check_stored_records(kStoredBytesPerTurn);
  return !stored || *stored;
}

Result<void> LocalBranch::write_outbox_checkpoint() {
  if (auto restored = outbox_.restore_images_for_checkpoint(*storage_, base_revision_);
      !restored) {
    return restored;
  }
  const std::vector<LocalOperation> operations = outbox_.checkpoint_operations(base_revision_);
  if (operations.empty()) return {};
  // The checkpoint is a copy of memory, not a change of the branch: it
  // takes no operation number, and its group a name of its own each time,
  // since the same checkpoint may have to be written again over a damaged
  // one.
  std::array<std::uint32_t, 4> nonce{};
  std::random_device entropy;
  for (std::uint32_t& word : nonce) word = entropy();
  std::string group = "outbox-checkpoint-";
  group.append(branch_state::ascii_hex(
      std::string_view(reinterpret_cast<const char*>(nonce.data()), sizeof(nonce))));
  auto applied = commit_group(group, operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return std::unexpected(
        local_branch::integrity("outbox checkpoint receipt has no visible state"));
  }
  outbox_.checkpoint_written(base_revision_);
  return {};
}

}  // namespace tessoradb::runtime
