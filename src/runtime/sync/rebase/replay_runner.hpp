// The replay runner: works off a replaying rebase's queue on one connection.
// Each queued transaction runs again from its recipe; its new commit
// completes it, a recipe that no longer applies is set aside in the
// quarantine, and a failure that may pass (a busy database, full storage, a
// connection that could not be made ready) stops the run with the queue head
// in place for the next run. Every step completes or removes the head
// durably before the next one starts, so a run that was interrupted is
// simply started again: a commit the interrupted run captured completes
// without running its recipe a second time.
#pragma once

#include <span>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/rebase_result.hpp"
#include "runtime/sync/rebase/replay_item.hpp"
#include "runtime/sync/rebase/replay_port.hpp"

namespace tessoradb::runtime::replay_runner {

// Runs the queue to its end. On success the result lists
// `already_published` (as given), the transactions replayed in this run
// (committed or satisfied) and the quarantine records made, in queue order,
// on the remote revision of the rebase found at the start; `pending` is
// empty and `connection_reset` is copied.
//
// Failures that stop the run, the head staying queued: contract_violation
// without a replaying rebase; integrity_error when the port's answers
// disagree (`sync::replay_queue_empty`, a queue without a rebase, a replay
// identity that changed while running, `sync::replay_transaction_invalid`,
// a completion that removed another transaction); any error of a port
// operation; and a recipe failure that is neither sqlite_error nor
// replay_mismatch, or that carries a SQLite primary code among BUSY, LOCKED,
// NOMEM, INTERRUPT, IOERR, FULL, CANTOPEN and PROTOCOL.
Result<RebaseResult> run(ReplayPort& port, std::span<const TransactionId> already_published,
                         bool connection_reset);

// Whether the queued transaction only sets what the library fixes for each
// engine profile (journal_mode, locking_mode, mmap_size, page_size,
// synchronous, wal_autocheckpoint): a recipe without outcomes whose every
// statement is such a PRAGMA, with or without a schema prefix. Such a
// transaction is satisfied without running it.
bool owned_profile_recipe(const ReplayItem& item);
bool owned_profile_recipe(const Recipe& recipe);

// Whether a failure with this SQLite primary result code may pass on its
// own, so that the replay must stop rather than set the transaction aside.
bool transient_sqlite_code(std::int32_t primary_code) noexcept;

}  // namespace tessoradb::runtime::replay_runner
