// The sparse remote a connection's capture reads through, made when a sparse
// connection first attaches.
#pragma once

#include <memory>
#include <optional>

#include "runtime/branch/sparse_branch_state.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {

class SqliteSessionState;

// Without prefetch options: a remote that reads `reader` directly (`state`
// unused). With them: one `SessionPrefetchInstallSubmitter` over `owner`
// serves both install roads, a new prefetch runtime identity is drawn
// (`session::prefetch_identities_exhausted` when none is left) and the
// remote starts its native prefetch runtime, entered into the foreground
// when `foreground` (a first attach, whose first foreground call leaves it);
// `SparseRemote::with_prefetch_state`'s failure is returned.
Result<std::shared_ptr<SparseRemote>> sparse_remote_with_state(
    RemoteReader reader, const SparseBranchState& state, std::optional<PrefetchOptions> options,
    OwnerClient<SqliteSessionState> owner, bool foreground);

}  // namespace tessoradb::runtime
