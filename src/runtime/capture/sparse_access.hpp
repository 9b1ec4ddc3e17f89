// The seam where a capture's page reads meet sparse reading: a page the
// branch does not hold locally (remote_read_required) is fetched from the
// pinned remote base through the capture's sparse remote binding. The
// binding and its fetch belong to sparse reads and prefetch; until they
// exist no capture holds a binding, and a read's result passes through.
#pragma once

#include <cstdint>

#include "runtime/branch/branch_access.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// A capture's binding to the pinned remote revision (its reader, demand
// state and prefetch runtime). Defined with sparse reads.
class SparseRemote;

// The page bytes for `index` given the branch's own read of it. Without a
// binding the branch's result is the answer, failure included.
Result<Bytes> resolve_sparse_piece_access(BranchAccess& access, const SparseRemote* remote,
                                          std::uint64_t index, Result<Bytes> branch_read);

}  // namespace tessoradb::runtime
