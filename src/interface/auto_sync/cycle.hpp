// One automatic-sync cycle of a session bound to an exchange: apply a held
// publication, or publish the unpublished local commits and apply the
// result, or, with nothing to publish, follow a remote head that moved by
// resynchronising onto it; both sides having changed is a conflict for the
// host to resolve step by step.
//
// The cycle runs on the calling thread. It takes the session's slot anew for
// each local step and never holds it across bucket traffic, which runs under
// the exchange's lifecycle lock alone. A resync (or the rebase of a
// bootstrap prefix) stages what it pulls with the session leased for each
// local step alone, then leases it from its last status check to the
// applied rebase, which is local work; commits the host made while the
// bucket was read are replayed onto the pulled head.
#pragma once

#include <atomic>
#include <cstdint>

#include "interface/auto_sync/outcome.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

// The outcome, or the error that ended the cycle (the caller classifies
// it): the session's refusals (closed, exact revision, unbound, leased), the
// exchange's (closed), and the session runtime's and sync machinery's own.
// A resync refused because the history it needs was retired is the
// retryable outcome, not an error. A cycle that defers to a cleaning tenure
// whose collector is gone (the bucket's liveness lock is free) ends that
// tenure as the recovery call does and runs once more.
runtime::Result<AutoSyncCycleOutcome> run_auto_sync_cycle(std::uint64_t session);

namespace testing_hooks {
// Called, when set, on the cycle's thread right before each read of the
// branch's status.
inline std::atomic<void (*)()> before_cycle_branch_status{nullptr};
}  // namespace testing_hooks

}  // namespace tessoradb::interface
