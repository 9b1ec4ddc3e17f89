// Finishing a replay an earlier rebase left unfinished, before a sync step
// reads the branch: the seam the session's synchronisation operations call
// under their bracket (local_sync_bracket.hpp), with the bracket's
// connections, on which the replay would run.
//
// It does nothing yet: replay on the session's connections is not built, and
// until it is the branch itself refuses to prepare a sync while a replay is
// active, so nothing unfinished is ever read as if it were complete.
#pragma once

#include <memory>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/owner/owned_state.hpp"
#include "runtime/session/session_runtime.hpp"

namespace tessoradb::runtime {

// Runs an active replay to its end, or fails with the replay's error; a
// session with no active replay succeeds at once. Called on the thread
// holding the bracket, never on an owner thread.
template <ClosableOwnedState Connection>
Result<void> resume_active_replay(
    TessoraDbSessionRuntime<Connection>& /*session*/,
    const std::vector<std::shared_ptr<ConnectionOwnerInner<Connection>>>& /*connections*/) {
  return {};
}

}  // namespace tessoradb::runtime
