// The intermediate values of a stepwise or asynchronous sync, each held for
// the host under a token: a prepared sync, a publication outcome, a
// prepared rebase and an asynchronous sync operation. Every value remembers
// the session that made it, so an export can refuse another session's token
// before it looks at the value.
//
// Prepared syncs and outcomes are handed out as copies; a prepared rebase
// and an operation are shared, each behind a lock of its own that their
// exports take while they use it. No registry lock is held while another
// lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "interface/lib/registry.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_outcome.hpp"
#include "runtime/sync/rebase/prepared_rebase.hpp"
#include "runtime/sync/sync_operation.hpp"

namespace tessoradb::interface {

struct PreparedEntry {
  runtime::PreparedSync prepared;
  std::uint64_t session = 0;
};

struct OutcomeEntry {
  runtime::PublicationOutcome outcome;
  std::uint64_t session = 0;
};

// A prepared rebase, used by one export at a time under `lock`. An apply
// works on it in place and leaves it registered: a repeated apply hands the
// same value to the session again, which decides what that means.
struct RebaseEntry {
  RebaseEntry(std::uint64_t session_handle, runtime::PreparedRebase value)
      : session(session_handle), rebase(std::move(value)) {}

  const std::uint64_t session;
  runtime::PoisonableMutex lock;
  // Guarded by `lock`.
  runtime::PreparedRebase rebase;
};

// One asynchronous sync operation. Everything but the session is guarded by
// `lifecycle`, which is never held while the exchange or the completion
// runs, so polls and releases answer at once meanwhile.
struct AbiSyncOperation {
  AbiSyncOperation(std::uint64_t session_handle, runtime::SyncOperation machine)
      : session(session_handle), operation(std::move(machine)) {}

  const std::uint64_t session;
  runtime::PoisonableMutex lifecycle;
  std::optional<runtime::PublicationOutcome> stored_outcome;
  runtime::SyncOperation operation;
  // The exchange request; none for an operation with nothing to publish.
  std::optional<runtime::SyncExchangeRequest> request;
  std::uint64_t prepared_token = 0;
  std::uint64_t outcome_token = 0;
  bool released = false;
};

Registry<PreparedEntry>& prepared_syncs();
Registry<OutcomeEntry>& sync_outcomes();
Registry<RebaseEntry>& prepared_rebases();
Registry<AbiSyncOperation>& sync_operations();

// Register the value under a fresh token; the value is consumed either way.
runtime::Result<std::uint64_t> insert_prepared(std::uint64_t session,
                                               runtime::PreparedSync prepared);
runtime::Result<std::uint64_t> insert_outcome(std::uint64_t session,
                                              runtime::PublicationOutcome outcome);
runtime::Result<std::uint64_t> insert_rebase(std::uint64_t session,
                                             runtime::PreparedRebase rebase);
runtime::Result<std::uint64_t> insert_sync_operation(std::shared_ptr<AbiSyncOperation> operation);

// A copy of the registered value.
runtime::Result<PreparedEntry> lookup_prepared(std::uint64_t token);
// The registered outcome itself, which never changes once registered: a
// published one carries every transaction id of its prefix, too many to
// copy for a look.
runtime::Result<std::shared_ptr<const OutcomeEntry>> lookup_outcome(std::uint64_t token);
// Shared references; the caller takes the entry's lock itself.
runtime::Result<std::shared_ptr<RebaseEntry>> lookup_rebase(std::uint64_t token);
runtime::Result<std::shared_ptr<AbiSyncOperation>> lookup_sync_operation(std::uint64_t handle);

// internal_failure: a sync operation's lifecycle mutex was poisoned.
runtime::TessoraDbRuntimeError sync_operation_lock_poisoned();
// contract_violation: a call on a released sync-operation handle.
runtime::TessoraDbRuntimeError sync_operation_released();

}  // namespace tessoradb::interface
