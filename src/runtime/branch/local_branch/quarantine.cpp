// Setting a failed replay aside, and the upkeep of what that leaves behind:
// trimming and clearing the diagnostic records, and retiring tombstones whose
// horizon revision the remote history no longer retains.
#include <algorithm>
#include <cassert>
#include <set>
#include <string>
#include <utility>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"

namespace tessoradb::runtime {
namespace {

// "replay-quarantine:" + SHA-256 hex of the rebase identifier, NUL and the
// queue sequence in decimal: a retried quarantine of the same head of the
// same rebase presents the same group.
std::string quarantine_group_id(const RebaseState& state, std::uint64_t sequence) {
  std::string preimage(state.identifier.text());
  preimage.push_back('\0');
  preimage.append(std::to_string(sequence));
  return "replay-quarantine:" + std::string(Digest::of(preimage).text());
}

LocalOperation delete_record(const QuarantineRecord& record) {
  // Held records were named from a valid transaction id when stored or
  // loaded, so their name always rebuilds.
  auto transaction_id = TransactionId::parse(record.transaction_id());
  assert(transaction_id.has_value());
  return LocalOperation::remove(branch_state::quarantine_name(record.sequence, *transaction_id));
}

}  // namespace

Result<std::vector<QuarantineRecord>> LocalBranch::quarantines() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return quarantines_.records();
}

Result<QuarantineRecord> LocalBranch::quarantine_replay(std::string error_name,
                                                        std::string error_message,
                                                        std::optional<std::int32_t> error_code) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!rebase_state_ || rebase_state_->phase != RebasePhase::Replaying || replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation, "no replay transaction can be quarantined");
  }
  const ReplayItem& head = replay_queue_.front();
  auto transaction_id = branch_state::replay_transaction_id(head.recipe.transaction_id());
  if (!transaction_id) return std::unexpected(std::move(transaction_id.error()));
  if (quarantines_.reserves(transaction_id->text())) {
    return std::unexpected(
        TessoraDbRuntimeError::identity_collision(std::string(transaction_id->text())));
  }
  // Its replay already committed: the commit stays in the outbox and will be
  // published, so the transaction cannot also be reserved as set aside.
  if (outbox_.find(*transaction_id)) {
    return fail(ErrorKind::ContractViolation, "quarantined replay already produced a commit");
  }

  QuarantineRecord record{head.recipe, std::move(error_name), std::move(error_message), error_code,
                          quarantines_.next_sequence()};
  auto record_bytes = rebase::encode_quarantine(record);
  if (!record_bytes) return std::unexpected(local_branch::contract_wire(record_bytes.error()));
  if (quarantines_.next_sequence() >= local_branch::kCounterLimit) {
    return std::unexpected(branch::quarantine_sequence_overflowed(ErrorKind::InternalFailure));
  }
  QuarantineTombstone tombstone{*transaction_id, record.sequence, rebase_state_->remote_revision};
  auto tombstone_bytes = branch_state::encode_quarantine_tombstone(tombstone);
  if (!tombstone_bytes) {
    return std::unexpected(local_branch::internal_wire(tombstone_bytes.error()));
  }

  const bool keeps_records = quarantines_.diagnostic_limit() != 0;
  const bool ends_rebase = replay_queue_.size() == 1;

  std::vector<LocalOperation> operations;
  if (keeps_records) {
    operations.push_back(LocalOperation::put(
        branch_state::quarantine_name(record.sequence, *transaction_id), std::move(*record_bytes)));
  }
  operations.push_back(LocalOperation::put(branch_state::quarantine_tombstone_name(tombstone),
                                           std::move(*tombstone_bytes)));
  operations.push_back(
      LocalOperation::remove(branch_state::replay_name(head.sequence, *transaction_id)));
  // With a limit of 0 the new record is never written, and older ones left
  // from a larger limit go with it.
  for (const QuarantineRecord& older : quarantines_.deletions_for_one_more()) {
    operations.push_back(delete_record(older));
  }
  if (ends_rebase) {
    operations.push_back(
        LocalOperation::remove(branch_state::name(branch_state::kRebaseStateName)));
  }

  auto applied = commit_group(quarantine_group_id(*rebase_state_, head.sequence), operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "quarantine receipt left replay queue unchanged");
  }

  quarantines_.adopt_quarantine(record, std::move(tombstone));
  replay_queue_.erase(replay_queue_.begin());
  if (replay_queue_.empty()) rebase_state_.reset();
  refresh_protected();
  return record;
}

// Deletes the given records in one maintenance group; how many were
// given. Tombstones are not touched.
Result<std::uint64_t> LocalBranch::discard_quarantine_diagnostics(
    std::vector<QuarantineRecord> records) {
  if (records.empty()) return 0;
  std::vector<LocalOperation> operations;
  operations.reserve(records.size());
  for (const QuarantineRecord& record : records) operations.push_back(delete_record(record));

  auto applied = commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "quarantine discard receipt has no visible state");
  }
  quarantines_.forget_records(records);
  return records.size();
}

Result<std::uint64_t> LocalBranch::clear_quarantines() {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return discard_quarantine_diagnostics(quarantines_.records());
}

// Discards the oldest records beyond the limit; how many.
Result<std::uint64_t> LocalBranch::trim_quarantine_diagnostics() {
  return discard_quarantine_diagnostics(quarantines_.plan_trim());
}

Result<std::uint64_t> LocalBranch::retire_quarantine_tombstones(
    const std::set<Digest>& retained_revisions) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  const std::vector<QuarantineTombstone> retired = quarantines_.plan_retirement(retained_revisions);
  if (retired.empty()) return 0;

  std::vector<LocalOperation> operations;
  operations.reserve(retired.size());
  for (const QuarantineTombstone& tombstone : retired) {
    operations.push_back(
        LocalOperation::remove(branch_state::quarantine_tombstone_name(tombstone)));
  }
  auto applied = commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "quarantine retirement receipt has no visible state");
  }
  quarantines_.forget_tombstones(retired);
  return retired.size();
}

}  // namespace tessoradb::runtime
