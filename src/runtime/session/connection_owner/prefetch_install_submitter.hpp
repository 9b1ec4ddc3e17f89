// `SessionPrefetchInstallSubmitter`: how pages fetched for a sparse
// connection reach its branch. Background waves sealed by prefetch workers
// and pages a demand read buffered both become maintenance jobs on the
// connection owner whose capture holds the sparse remote; each job then
// installs through a nested call on the database owner, which orders the
// installation with the capture's own commits and reads of the branch.
//
// Maintenance jobs run only while no client job waits, so installation never
// delays a statement. A job still queued when the owner shuts down is dropped
// unrun: a background batch's completion is then never called (the prefetch
// runtime closes next), a demand job's pages go with the connection.
#pragma once

#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/prefetch/sparse_remote.hpp"

namespace tessoradb::runtime {

class SqliteSessionState;

class SessionPrefetchInstallSubmitter final : public PrefetchInstallSubmitter,
                                              public PrefetchDemandInstallSubmitter {
 public:
  explicit SessionPrefetchInstallSubmitter(OwnerClient<SqliteSessionState> owner)
      : owner_(std::move(owner)) {}

  // Background road: queues the installation of `batch` and returns at once;
  // nobody waits for the job, whose completion receives the installation's
  // result on the owner thread. Refused, with `batch` and `completion`
  // dropped uncalled, on the owner's own thread (`owner::recursive_entry`)
  // and once the owner stopped accepting (`owner::closed`).
  Result<void> submit(SharedPrefetchInstallBatch batch,
                      PrefetchInstallCallback completion) override;
  // Demand road: queues the installation of the sparse remote's buffered
  // demand pages, to run after the current client job. Only the owner
  // thread may call it (`owner::maintenance_off_owner`); `owner::closed`
  // once the owner stopped accepting.
  Result<void> submit_demand() const;
  // The demand road as the sparse remote calls it.
  Result<void> submit() override { return submit_demand(); }

 private:
  OwnerClient<SqliteSessionState> owner_;
};

}  // namespace tessoradb::runtime
