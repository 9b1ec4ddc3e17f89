/*
 * Derives a status from the options alone, asking no runtime: a background target of 0 gives no
 * policy even when one is configured.
 */
#include "runtime/session/connection_owner/prefetch_report.hpp"

namespace tessoradb::runtime {

PrefetchStatus configured_prefetch_status(const PrefetchOptions& options) {
  PrefetchStatus status;
  status.background_cap_bytes = options.background_target_bytes();
  status.state = status.background_cap_bytes > 0 && options.has_background_policy()
                     ? BackgroundState::Idle
                     : BackgroundState::NoPolicy;
  return status;
}

}  // namespace tessoradb::runtime
