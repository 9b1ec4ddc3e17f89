// Giving a branch the remote revision it stands on: the first base of a
// pristine branch, or a retained revision opened read-only. Both write the
// base and the clock in one maintenance group and replace the current image;
// neither fetches nor deletes pieces.
#include <utility>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"

namespace tessoradb::runtime {

// Adopts a base and its image after the group that wrote it applied.
void LocalBranch::adopt_base(const Digest& revision, std::vector<Digest> piece_digests) {
  base_revision_ = revision;
  base_piece_digests_ = std::make_shared<const std::vector<Digest>>(std::move(piece_digests));
  manifest_ = ManifestState(*base_piece_digests_);
  protection_.rebuild_live(base_piece_digests_, manifest_);
}

Result<bool> LocalBranch::install_base(const Digest& revision, std::vector<Digest> piece_digests) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (base_revision_) {
    if (*base_revision_ != revision) {
      return fail(ErrorKind::ContractViolation,
                  "remote base installation requires a pristine branch");
    }
    if (*base_piece_digests_ == piece_digests) return false;
    return fail(ErrorKind::Integrity, "installed base manifest disagrees with revision");
  }
  if (!base_piece_digests_->empty() || !outbox_.empty() || prepared_commit_ || frozen_prefix_ ||
      rebase_state_ || !replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation,
                "remote base installation requires a pristine branch");
  }

  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation::put(branch_state::name(branch_state::kBaseName),
                                           branch_state::base_bytes(revision, piece_digests)));
  auto applied = commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "base installation receipt has no visible transition");
  }
  // The protected pieces stay as they are: a pristine branch has none but
  // the WAL view's, and a view keeps its pieces until it is replaced.
  adopt_base(revision, std::move(piece_digests));
  return true;
}

Result<bool> LocalBranch::select_read_only_base(const Digest& revision,
                                                std::vector<Digest> piece_digests) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (base_revision_ && *base_revision_ == revision) {
    if (*base_piece_digests_ == piece_digests && outbox_.empty()) return false;
    return fail(ErrorKind::Integrity, "read-only base disagrees with local branch state");
  }
  if (!outbox_.empty() || prepared_commit_ || frozen_prefix_ || rebase_state_ ||
      !replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation,
                "read-only revision selection requires no unpublished local state");
  }

  std::vector<LocalOperation> base;
  base.push_back(LocalOperation::put(branch_state::name(branch_state::kBaseName),
                                     branch_state::base_bytes(revision, piece_digests)));
  // What a capture kept belongs to the image it captured, not to this one.
  std::vector<LocalOperation> auxiliaries;
  auxiliaries.reserve(writer_.auxiliary_names().size());
  for (const LocalName& name : writer_.auxiliary_names())
    auxiliaries.push_back(LocalOperation::remove(name));

  auto applied = commit_maintenance_group(std::move(base), std::move(auxiliaries));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "read-only base selection has no visible transition");
  }
  adopt_base(revision, std::move(piece_digests));
  refresh_protected();
  return true;
}

}  // namespace tessoradb::runtime
