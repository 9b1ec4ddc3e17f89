/*
 * Backs a sync with a branch: piece reads go to it directly under a lock or as a job for its
 * owner, while prepare and apply are forwarded.
 */
#include "runtime/branch/direct_branch_sync_port.hpp"

#include <utility>

#include "runtime/branch/publication_apply.hpp"

namespace tessoradb::runtime {

Result<std::optional<std::vector<std::uint8_t>>> BranchPieceSource::read_piece(
    const Digest& digest) {
  if (const auto* owner = std::get_if<BranchOwnerClient<LocalBranch>>(&form_)) {
    // The job holds its own copy of the digest, so it does not depend on the caller's reference.
    return owner->call(
        [digest](LocalBranch& branch) { return branch.read_resident_digest(digest); });
  }
  const std::lock_guard lock(mutex_);
  return std::get<LocalBranch*>(form_)->read_resident_digest(digest);
}

Result<std::optional<PreparedSync>> DirectBranchSyncPort::prepare_sync(
    std::optional<std::uint64_t> count) {
  return branch_.prepare_sync_with_piece_source(count, piece_source_);
}

Result<bool> DirectBranchSyncPort::apply_sync(const PublishedSync& published) {
  return publication::apply(branch_, published);
}

}  // namespace tessoradb::runtime
