// The seam where a capture's page reads meet sparse reading: a page the
// branch does not hold locally (remote_read_required) is fetched from the
// pinned remote base through the capture's sparse remote.
#pragma once

#include <cstdint>

#include "runtime/branch/branch_access.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/sparse_remote.hpp"

namespace tessoradb::runtime {

// The page bytes for `index` given the branch's own read of it. Bytes and
// every failure but remote_read_required pass through. A remote_read_required
// must name page `index` and a piece of the branch's base at that index
// (checked against the base whether or not there is a remote: a page the
// base cannot serve is integrity_error, never a fetch). Without a remote the
// failure is then returned unchanged; with one the piece is fetched, and a
// piece read directly from the bucket is cached in the branch (evicting as
// the budget asks) before its bytes are returned: a failed caching fails
// the read. Pages that came through prefetch are installed later, as a
// batch.
Result<Bytes> resolve_sparse_piece_access(BranchAccess& access, SparseRemote* remote,
                                          std::uint64_t index, Result<Bytes> branch_read);

}  // namespace tessoradb::runtime
