// What a beginning rebase does with the branch's queued local commits: each
// is either already in the remote history the rebase moves across (the same
// transaction id under the same recipe digest), and is then not replayed, or
// it is queued for replay.
#pragma once

#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_item.hpp"

namespace tessoradb::runtime {

struct ReplayQueueClassification {
  // The commits to replay, in queue order.
  std::vector<ReplayItem> replay;
  // The ids of the commits the remote history already holds, in queue
  // order.
  std::vector<TransactionId> already_published;

  bool operator==(const ReplayQueueClassification&) const = default;
};

namespace rebase {

// Refusals: integrity_error when the remote recipes repeat a transaction
// id; identity_collision (detail `Identifier`, the transaction id) when the
// remote history holds a queued transaction's id under another recipe: the
// two cannot both be kept, and neither may be dropped silently; internal_failure with the encoder's text when a queued
// recipe cannot be encoded.
Result<ReplayQueueClassification> classify_replay_queue(
    std::span<const LocalCommit> queued, std::span<const RemoteRecipeDigest> remote_recipes);

}  // namespace rebase
}  // namespace tessoradb::runtime
