// Opening a session from its parsed records: the session runtime spawned
// over the local directory or the host's store, the default-connection
// settings derived from the plan, and the entry registered. A failed open
// leaves nothing behind: no handle, no owner thread, and a host store that
// was taken over is closed and destroyed before the call returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "interface/local_storage_adapter.hpp"
#include "interface/option_records.hpp"
#include "interface/sessions.hpp"
#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// The settings a new session keeps for its default connection: the plan's,
// with checkpoint thresholds only for a WAL session not pinned to an exact
// revision, and the prefetch record as the host gave it.
DefaultConnectionSettings default_connection_settings(
    const OpenPlan& plan, bool exact_revision,
    std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch);

// Spawns a session over `plan.root`, or over `host_store` when given, and
// registers it without an exchange attachment.
runtime::Result<std::uint64_t> open_local_session(const OpenPlan& plan,
                                                  std::unique_ptr<CallbackLocalStorage> host_store);

// What a sparse open has parsed before it reaches the exchange.
struct SparseRequest {
  std::optional<runtime::Digest> exact_revision;
  std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch;
  std::uint64_t exchange = 0;
};

// Opens a sparse session reading from the exchange's bucket at its read
// concurrency, bound to the head or pinned to `exact_revision`; the session
// keeps the exchange attached until it closes. Refusals in order: the
// attachment's (a closed exchange), then the session spawn's with the
// binding's; a failed open gives the attachment back and drops a
// taken-over host store.
runtime::Result<std::uint64_t> open_sparse_session(const OpenPlan& plan,
                                                   const SparseRequest& request,
                                                   std::unique_ptr<CallbackLocalStorage> host_store);

}  // namespace tessoradb::interface
