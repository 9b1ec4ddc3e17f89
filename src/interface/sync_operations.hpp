// The exchange step of an asynchronous sync operation. The operation's
// lifecycle lock is held only to hand the exchange out and to take its
// result back; the exchange itself runs under the exchange's lifecycle lock
// alone, so polls and releases of the operation answer meanwhile. A failed
// exchange leaves the operation awaiting its exchange again.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// Publishes the operation's prepared sync through the exchange (uploading
// through `writer` when given) and records the outcome under a new token.
// An operation with nothing to publish gives the kind-0 record. Unlike the
// stepwise publication it does not tell the session's scheduler of a
// conflict.
runtime::Result<TessoraDbRuntimeSyncOutcomeV1> execute_sync_operation_exchange(
    std::uint64_t operation_handle, std::uint64_t exchange_handle,
    runtime::ImmutableBatchWriter* writer);

}  // namespace tessoradb::interface
