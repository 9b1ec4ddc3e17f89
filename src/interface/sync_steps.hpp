// One sync driven step by step by the host: prepare the pending commits,
// publish them through an exchange, apply a published outcome, and clear
// quarantined replays. Each step checks the tokens it is given against the
// session before it takes the session's slot, and the scheduler is told of a
// resolved conflict through the session entry the step already holds, so a
// session released meanwhile never makes a durable apply look failed.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// All 64 bits set: every pending commit.
inline constexpr std::uint64_t kEveryPendingCommit = ~std::uint64_t{0};

// The prepared-sync token, or 0 when nothing awaits publication.
runtime::Result<std::uint64_t> prepare_session_sync(std::uint64_t session,
                                                    std::uint64_t prefix_count);

// Publishes a registered prepared sync through the exchange and registers
// the outcome under the prepared sync's session; a conflict is told to that
// session's scheduler. The outcome record, its reason a runtime buffer.
runtime::Result<TessoraDbRuntimeSyncOutcomeV1> execute_prepared_sync(
    std::uint64_t exchange, std::uint64_t prepared, runtime::ImmutableBatchWriter* writer);

// Applies a published outcome of this session; whether it changed the branch.
runtime::Result<bool> apply_session_sync(std::uint64_t session, std::uint64_t outcome);

// Stages the remote winner of this session's lost publication in the
// branch: the prepared sync and the conflict outcome, both of this session,
// are checked first; then the exchange is locked and the session leased for
// the whole preparation. The prepared-rebase token.
runtime::Result<std::uint64_t> prepare_session_rebase(std::uint64_t session,
                                                      std::uint64_t exchange,
                                                      std::uint64_t prepared,
                                                      std::uint64_t outcome);

// Stages the bucket's retained head as the session's next base, under the
// exchange lock and a lease as above. The prepared-rebase token.
runtime::Result<std::uint64_t> prepare_session_resync(std::uint64_t session,
                                                      std::uint64_t exchange);

// Installs a prepared rebase of this session and replays its local
// transactions; the prepared rebase stays registered. Once the branch has
// moved, the result record (with its details buffer) reaches the caller
// whatever the bookkeeping after it meets.
runtime::Result<TessoraDbRuntimeRebaseResultV1> apply_session_rebase(std::uint64_t session,
                                                                     std::uint64_t rebase);

// The token of a prepared rebase rebuilt from a staged one the branch kept,
// or 0 when there is none.
runtime::Result<std::uint64_t> recover_session_rebase(std::uint64_t session);

// The number of quarantine records discarded; waits for another thread's
// lease to end.
runtime::Result<std::uint64_t> clear_session_quarantines(std::uint64_t session);

// Releases: token 0 succeeds and does nothing.
runtime::Result<void> release_prepared(std::uint64_t token);
runtime::Result<void> release_outcome(std::uint64_t token);
runtime::Result<void> release_rebase(std::uint64_t token);

namespace testing_hooks {
// Runs after a step's durable apply, before its scheduler bookkeeping.
void set_after_durable_apply(void (*hook)());
}  // namespace testing_hooks

}  // namespace tessoradb::interface
