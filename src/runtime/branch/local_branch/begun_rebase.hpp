// What a rebase that began left to do: the local transactions it still has
// to replay, and those the remote history already held.
#pragma once

#include <vector>

#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime::local_branch {

struct BegunRebase {
  // The replay queue's transactions, in queue order.
  std::vector<TransactionId> replay;
  // The outbox commits the remote history already holds with the same
  // recipe, in outbox order; they left the outbox without a replay.
  std::vector<TransactionId> already_published;

  bool operator==(const BegunRebase&) const = default;
};

}  // namespace tessoradb::runtime::local_branch
