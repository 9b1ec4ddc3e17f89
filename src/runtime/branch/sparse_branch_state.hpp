// `SparseBranchState`: what a sparse reader needs to know of its local
// branch, read in one step on the thread that holds the branch: the base it
// reads missing pages against, the pieces held locally and the budget they
// live in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

struct SparseBranchState {
  // The base's piece digests in page order, shared with the branch (never
  // null; empty without a base).
  FrozenManifest base_manifest;
  std::optional<Digest> base_revision;
  std::set<Digest> resident_pieces;
  // Bytes, as the branch's status reports it.
  std::uint64_t local_budget = 0;
  // LocalBranch::published_resident_base_stamp; null when not read from a
  // branch.
  std::shared_ptr<const std::atomic<std::uint64_t>> published_residency_stamp;

  // A closed branch refuses with storage_unavailable; the reads' own
  // failures pass through.
  static Result<SparseBranchState> read(const LocalBranch& branch);
};

}  // namespace tessoradb::runtime
