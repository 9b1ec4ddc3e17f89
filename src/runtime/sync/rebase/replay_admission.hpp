// What the local branch may write while a rebase replays: only the next
// queued replay, so that the replayed history is exactly the durable queue,
// in order, and nothing else slips in between.
//
// Outside a replay (no rebase, or one still staging) every write is allowed.
// During a replay an empty queue is `sync::replay_queue_empty()`: a
// replaying state without queued work should have
// been removed with the last item.
#pragma once

#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_item.hpp"

namespace tessoradb::runtime::rebase {

// Guards writing a local commit (append, or promotion of a prepared one).
// `head` is the head of the replay queue, nullptr when it is empty. During a
// replay the commit must be the head's transaction with the head's recipe,
// equal in every field; otherwise contract_violation.
Result<void> require_allowed_replay(const std::optional<RebaseState>& state, const ReplayItem* head,
                                    const TransactionId& transaction_id, const Recipe& recipe);

// Guards preparing a two-phase commit (rollback profile), whose recipe may
// still be a prefix of the one queued. During a replay, with n the prepared
// statements: same transaction, the head's first n statements equal (SQL and
// parameters), equal contexts, and either no outcomes on both sides or
// outcomes on both whose first n - 1 entries are equal; settings are not
// compared. Otherwise contract_violation.
Result<void> require_allowed_replay_prefix(const std::optional<RebaseState>& state,
                                           const ReplayItem* head,
                                           const TransactionId& transaction_id,
                                           const Recipe& recipe);

}  // namespace tessoradb::runtime::rebase
