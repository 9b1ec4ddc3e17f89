// The bridge from the client's automatic-sync reports to the application's
// hook: each status the driver reports that ends a cycle becomes one
// `SyncResult`.
#pragma once

#include <memory>
#include <optional>

#include "app/integrator/auto_sync_observer.hpp"
#include "app/integrator/sync_status.hpp"
#include "app/sdk/application_options.hpp"
#include "app/sdk/sync_result.hpp"

namespace tessoradb::app {

// The result to report for `status`, by its last outcome; none when no
// cycle has finished yet or the last one was deferred. A publication or
// pull without its revision is reported as a failure.
std::optional<SyncResult> sync_result_of(const integrator::SyncStatus& status);

// The observer to give the client session of a database opened with
// `options`: only over a remote and with a hook set, since a database
// without a remote never synchronises.
std::optional<integrator::AutoSyncObserver> runtime_observer(const OpenOptions& options,
                                                             bool has_remote);

}  // namespace tessoradb::app
