/*
 * Collects a sparse reader's view of a branch through a run of reads that stops at the first
 * failure, so the caller gets a complete state or an error.
 */
#include "runtime/branch/sparse_branch_state.hpp"

#include <utility>

namespace tessoradb::runtime {

Result<SparseBranchState> SparseBranchState::read(const LocalBranch& branch) {
  auto revision = branch.base_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto manifest = branch.shared_base_piece_digests();
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto resident = branch.resident_piece_digests();
  if (!resident) return std::unexpected(std::move(resident.error()));
  auto status = branch.status();
  if (!status) return std::unexpected(std::move(status.error()));
  // The stamp is a shared atomic that can still change after this returns, unlike the values moved
  // in beside it.
  return SparseBranchState{
      .base_manifest = std::move(*manifest),
      .base_revision = std::move(*revision),
      .resident_pieces = std::move(*resident),
      .local_budget = status->local_budget_bytes,
      .published_residency_stamp = branch.published_resident_base_stamp(),
  };
}

}  // namespace tessoradb::runtime
