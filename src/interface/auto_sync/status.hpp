// The automatic-sync status a host reads: copies of a session's scheduler
// status and last outcome, each taken under its own lock (never both
// together), and the status record built from those copies afterwards, so
// no lock is held while its buffers are registered.
#pragma once

#include "interface/auto_sync/outcome.hpp"
#include "interface/auto_sync/scheduler.hpp"
#include "interface/sessions.hpp"
#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

runtime::Result<runtime::AutoSyncStatus> auto_sync_status_for(AbiSession& session);
runtime::Result<LastAutoSyncOutcome> last_auto_sync_outcome_for(AbiSession& session);

// The record with its three buffers registered (the last error, the
// conflict reason, and "SVA1" pull details after a pull only); when one
// cannot be registered, those registered before are discarded. A kept
// conflict revision that is not a digest is contract_violation.
runtime::Result<TessoraDbRuntimeAutoSyncStatusV1> abi_auto_sync_status(
    const runtime::AutoSyncStatus& status, const LastAutoSyncOutcome& last);

// Both copies, then the record.
runtime::Result<TessoraDbRuntimeAutoSyncStatusV1> read_auto_sync_status(AbiSession& session);

}  // namespace tessoradb::interface
