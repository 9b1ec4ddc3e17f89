/*
 * Builds a connection's sparse remote, either a plain one over the reader or one with a prefetch
 * runtime whose installs go back through the connection's owner.
 */
#include "runtime/session/connection_owner/sparse_remote_with_state.hpp"

#include <utility>

#include "runtime/session/connection_owner/prefetch_install_submitter.hpp"
#include "runtime/session/prefetch_runtime_identity.hpp"

namespace tessoradb::runtime {

Result<std::shared_ptr<SparseRemote>> sparse_remote_with_state(
    RemoteReader reader, const SparseBranchState& state, std::optional<PrefetchOptions> options,
    OwnerClient<SqliteSessionState> owner, bool foreground) {
  if (!options) return std::make_shared<SparseRemote>(std::move(reader));
  auto submitter = std::make_shared<SessionPrefetchInstallSubmitter>(std::move(owner));
  auto identity = next_prefetch_runtime_identity();
  // Checked while `reader` and `options` are still unmoved; without an identity no remote is made
  // and the submitter is released on return.
  if (!identity) return std::unexpected(std::move(identity.error()));
  return SparseRemote::with_prefetch_state(std::move(reader), state, std::move(*options),
                                           *identity, submitter, submitter, foreground);
}

}  // namespace tessoradb::runtime
