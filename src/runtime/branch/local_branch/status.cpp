// What the branch answers about itself without touching the store.
#include <string>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"

namespace tessoradb::runtime {

// Read-only answers taken from the state the branch holds. Each method first asks `require_open`
// and passes its error on, so a branch that is not open gives no answer, not even an empty one.
// The short getters hand out one member, while `status` gathers counts and phases from several
// into one struct and fails as a whole if a byte total cannot be computed.
Result<std::string> LocalBranch::client_id() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return identity_.client_id.str();
}

Result<SqliteEngineProfile> LocalBranch::engine_profile() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return identity_.engine_profile;
}

Result<std::optional<LocalBranch::EncryptionKey>> LocalBranch::encryption_key() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return encryption_key_;
}

Result<std::optional<Digest>> LocalBranch::base_revision() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return base_revision_;
}

Result<FrozenManifest> LocalBranch::shared_base_piece_digests() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return base_piece_digests_;
}

Result<std::uint64_t> LocalBranch::current_piece_count() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return manifest_.piece_count();
}

// The live image, with the pending commits applied; `shared_base_piece_digests` gives the image
// they start from. The two differ by what the outbox changed.
Result<FrozenManifest> LocalBranch::current_piece_digests() {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return manifest_.freeze();
}

// The recipes are read back through the storage for the whole outbox, so the cost grows with the
// backlog and a failed read fails the answer.
Result<std::vector<LocalCommit>> LocalBranch::pending_commits() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return outbox_.with_recipes(*storage_, outbox_.size());
}

Result<std::optional<LocalCommit>> LocalBranch::prepared_commit() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return prepared_commit_;
}

// True only when there is no base, no pending or prepared work, and no publication, rebase or
// replay under way. Resident pieces and quarantines are not consulted, so a branch holding some
// can still be pristine.
Result<bool> LocalBranch::pristine() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return !base_revision_ && base_piece_digests_->empty() && outbox_.empty() && !prepared_commit_ &&
         !frozen_prefix_ && !rebase_state_ && replay_queue_.empty();
}

Result<BranchStatus> LocalBranch::status() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // Both totals are derived from piece counts, and are settled before the struct is filled because
  // either conversion can fail.
  auto resident_bytes = local_branch::piece_bytes(pieces_.size());
  if (!resident_bytes) return std::unexpected(std::move(resident_bytes.error()));
  auto protected_bytes = local_branch::piece_bytes(protection_.size());
  if (!protected_bytes) return std::unexpected(std::move(protected_bytes.error()));

  BranchStatus status;
  status.base_revision = base_revision_;
  status.piece_count = manifest_.piece_count();
  status.pending_commits = outbox_.size();
  status.resident_piece_bytes = *resident_bytes;
  status.protected_piece_bytes = *protected_bytes;
  status.local_budget_bytes = local_budget_bytes_;
  // Left unset when no prefix is frozen; the rebase phase below follows the same rule.
  if (frozen_prefix_) status.frozen_identifier = frozen_prefix_->identifier;
  if (rebase_state_)
    status.rebase_phase = std::string(rebase::rebase_phase_text(rebase_state_->phase));
  status.replay_queue_length = replay_queue_.size();
  status.quarantines = quarantines_.records();
  status.quarantine_tombstone_count = quarantines_.tombstones().size();
  status.quarantine_diagnostic_limit = quarantines_.diagnostic_limit();
  status.engine_profile = identity_.engine_profile;
  // Damage the outbox reports wins; the storage is asked only when the outbox has none.
  status.damaged_pending_record = outbox_.damage();
  if (!status.damaged_pending_record) status.damaged_pending_record = storage_->stored_damage();
  return status;
}

}  // namespace tessoradb::runtime
