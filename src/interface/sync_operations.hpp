// One sync of a session run as a registered operation whose steps the host
// calls from any thread at any time: start freezes the pending commits,
// the exchange publishes them, completion applies the outcome locally,
// poll tells how far it came, release frees it. `SyncOperation` keeps the
// steps in order and refuses a second exchange or completion while one is
// out.
//
// The operation's lifecycle lock is held only to hand a step out and to
// take its result back, never while the preparation, the publication or
// the apply runs, so polls and releases answer at once meanwhile. A failed
// exchange or completion leaves the operation where it was, ready to be
// retried. Lock order: a session's slot mutex is never taken under an
// operation's lifecycle lock; the scheduler's lock only after it is let go.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// Freezes the session's first `prefix_count` pending commits (all 64 bits
// set: every one) and registers the operation; its prepared sync, when
// there is one, also under a prepared-sync token. The operation handle.
runtime::Result<std::uint64_t> start_sync_operation(std::uint64_t session,
                                                    std::uint64_t prefix_count);

// The operation's state (1 awaiting its exchange, 2 exchanged, 3 completed)
// and its two tokens. Changes nothing.
runtime::Result<TessoraDbRuntimeSyncOperationStatusV1> poll_sync_operation(std::uint64_t handle);

// Publishes the operation's prepared sync through the exchange (uploading
// through `writer` when given) and records the outcome under a new token.
// An operation with nothing to publish gives the kind-0 record. Unlike the
// stepwise publication it does not tell the session's scheduler of a
// conflict.
runtime::Result<TessoraDbRuntimeSyncOutcomeV1> execute_sync_operation_exchange(
    std::uint64_t operation_handle, std::uint64_t exchange_handle,
    runtime::ImmutableBatchWriter* writer);

// Applies a published outcome to the session's branch (a conflict or no
// outcome applies nothing) and answers the outcome's record; once
// completed, the same record again without applying anything. After a
// publication the session's scheduler leaves a conflict it waited on;
// that bookkeeping never fails a completion that has happened.
runtime::Result<TessoraDbRuntimeSyncOutcomeV1> complete_sync_operation(std::uint64_t handle);

// Refused while an exchange or a completion is out; otherwise frees the
// handle and both tokens (one the host released itself is no error).
// Nothing in the session is undone.
runtime::Result<void> release_sync_operation(std::uint64_t handle);

namespace testing_hooks {
// Runs once a completion has been recorded, before the scheduler is told.
void set_after_operation_completed(void (*hook)());
}  // namespace testing_hooks

}  // namespace tessoradb::interface
