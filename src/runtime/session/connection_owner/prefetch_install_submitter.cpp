/*
 * Turns prefetch installations into jobs for the connection owner, where
 * `install_prefetch_background` or `install_prefetch_demand` runs them on the session state.
 */
#include "runtime/session/connection_owner/prefetch_install_submitter.hpp"

#include <utility>

#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

Result<void> SessionPrefetchInstallSubmitter::submit(SharedPrefetchInstallBatch batch,
                                                     PrefetchInstallCallback completion) {
  // The job owns the batch and the callback, and is mutable so that it can move both into the
  // installation when it finally runs.
  auto queued = owner_.submit(
      [batch = std::move(batch), completion = std::move(completion)](
          SqliteSessionState& state) mutable -> Result<void> {
        state.install_prefetch_background(std::move(batch), std::move(completion));
        return {};
      },
      OwnerLane::Maintenance);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // Nobody waits for the job: its reply is discarded when it comes.
  return {};
}

Result<void> SessionPrefetchInstallSubmitter::submit_demand() const {
  return owner_.submit_maintenance(
      [](SqliteSessionState& state) { state.install_prefetch_demand(); });
}

}  // namespace tessoradb::runtime
