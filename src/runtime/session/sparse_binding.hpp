// Binding a sparse session to the bucket it reads from: the database owner,
// while it builds the session, makes the session's remote-reader template
// and sets the branch's base to the revision the open pins, or (for a branch
// without any state yet) to the bucket's head. No piece is fetched here;
// pages are read later on demand or by prefetch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// The bucket a sparse session reads and how many immutable objects it may
// read in parallel (1 to 256, checked when the reader is made).
struct SparseBucketStorageSource {
  std::shared_ptr<BucketStorage> bucket;
  std::uint64_t immutable_read_concurrency = 1;
};

struct SparseBinding {
  SparseBucketStorageSource source;
  // Present for an exact-revision session: the revision it stays pinned to.
  std::optional<Digest> revision;
};

struct BoundSparseBranch {
  std::unique_ptr<LocalBranch> branch;
  RemoteReader remote_reader;
  bool exact_revision = false;
};

// Refusals in order, each returned with the branch dropped: a closed branch
// (storage_unavailable); the reader's construction (contract_violation for a
// concurrency outside 1..256, before any bucket read). Exact revision: the
// revision must be retained (history_retired otherwise, before the branch
// changes), its snapshot resolved without fetching pieces, then selected as
// the branch's read-only base (refused over unpublished local state). Head:
// only a pristine branch gets the head installed as its base; a branch with
// state keeps its base, and a bucket without head installs nothing. Other
// bucket and group-commit errors pass through unchanged.
Result<BoundSparseBranch> bind_sparse(std::unique_ptr<LocalBranch> branch, SparseBinding binding);

}  // namespace tessoradb::runtime
