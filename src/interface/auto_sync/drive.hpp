// A session's automatic sync as the host works it: a policy installed, the
// scheduler's clock advanced by the time that passed and a due cycle run on
// the calling thread, and the status read. The scheduler's lock is held
// only for the due test and the cycle's start, for its finish, for a status
// copy and for a new policy; never while the cycle runs, so a concurrent
// drive finds the cycle running and starts none.
#pragma once

#include <cstdint>

#include "interface/auto_sync/scheduler.hpp"
#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

class AbiSession;

// The record's checks in field order, every refusal contract_violation;
// the intervals' own checks are `SyncPolicy::configured`'s.
runtime::Result<runtime::SyncPolicy> parse_sync_policy(const TessoraDbRuntimeSyncPolicyV1* record);

// Installs the policy on an open session; a lease on it does not matter.
runtime::Result<void> set_sync_policy(std::uint64_t session, const runtime::SyncPolicy& policy);

// Counts `elapsed_ms` off the scheduler's delay and runs the cycle when one
// is due. A failed cycle does not fail the call: it shows in the status.
runtime::Result<TessoraDbRuntimeAutoSyncStatusV1> drive_auto_sync(std::uint64_t session,
                                                                  std::uint64_t elapsed_ms);

// Holds the calling thread back for the pause the session's scheduler asks
// of the commit it was just told of (see Pacing in scheduler.hpp). Called
// with nothing of the runtime held, once the commit is reported; a caller
// that opened a scope for the call's flush (wait_left_to_caller.hpp) is
// left the pause, and makes it after that flush, once its own lock is let
// go.
void pace_local_commit(AbiSession& session) noexcept;

// The status alone; nothing changes.
runtime::Result<TessoraDbRuntimeAutoSyncStatusV1> auto_sync_status(std::uint64_t session);

}  // namespace tessoradb::interface
