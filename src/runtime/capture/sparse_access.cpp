#include "runtime/capture/sparse_access.hpp"

namespace tessoradb::runtime {

Result<Bytes> resolve_sparse_piece_access(BranchAccess& access, const SparseRemote* remote,
                                          std::uint64_t index, Result<Bytes> branch_read) {
  // No binding can exist before sparse reads do: the fetch through one is
  // theirs to add here.
  (void)access;
  (void)remote;
  (void)index;
  return branch_read;
}

}  // namespace tessoradb::runtime
