/*
 * Builds the outcome of a cycle stopped by unpublished local work, giving the remote revision both
 * as conflict text and as a digest.
 */
#include "interface/auto_sync_outcome.hpp"

namespace tessoradb::interface {

AutoSyncCycleOutcome pending_conflict(const runtime::Digest& remote_revision) {
  return AutoSyncCycleOutcome{
      .replayed = {},
      .quarantined = {},
      .completion = runtime::auto_sync::Conflict{"remote advanced while local changes were pending",
                                                 remote_revision.text()},
      .revision = remote_revision,
  };
}

}  // namespace tessoradb::interface
