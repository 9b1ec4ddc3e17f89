// The group id under which the local store commits a local transaction.
//
// While a rebase replays, the group id is derived from the rebase's name as
// well as the transaction: the replayed commit then differs from the group
// commit the same transaction made before the rebase (which the store would
// otherwise take for already applied), while a retried replay of the same
// attempt repeats its group id and is recognised as already applied.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime {

// Which local write the group commits. The ordinals are fixed.
enum class TransactionGroupKind : std::uint8_t {
  // Promotion of a prepared commit (rollback profile): prefix "commit".
  Commit = 0,
  // Append of a captured commit: prefix "txn".
  Txn = 1,
};

namespace rebase {

// With prefix P ("txn" or "commit") and transaction id T: P + ":" + T; while
// `state` is present and replaying, "replay-" + P + ":" + the SHA-256 hex of
// P, NUL, the state's identifier, NUL, T. Both forms always make a portable
// token; otherwise internal_failure with `GroupId::parse`'s refusal.
Result<GroupId> transaction_group_id(const std::optional<RebaseState>& state,
                                     TransactionGroupKind kind,
                                     const TransactionId& transaction_id);

}  // namespace rebase
}  // namespace tessoradb::runtime
