// What applying a rebase reports: which local transactions the new base
// already held, which were replayed or set aside, which still wait to be
// published, and the base the branch now stands on. Filled by the branch's
// direct rebase port (no replay), by the replay runner and by the session's
// rebase application.
#pragma once

#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"

namespace tessoradb::runtime {

struct RebaseResult {
  // Local commits the new base already contains; they left the outbox
  // without a replay. Transaction ids as text.
  std::vector<std::string> already_published;
  // Transactions whose replay completed, with or without a commit.
  std::vector<std::string> replayed;
  // Replays that failed and were set aside, in queue order.
  std::vector<QuarantineRecord> quarantined;
  // Local commits still waiting to be published (or replayed).
  std::vector<std::string> pending;
  // The branch's base revision afterwards.
  Digest base_revision;
  // Whether the session's live SQLite connections were closed and reopened.
  bool connection_reset = false;

  bool operator==(const RebaseResult&) const = default;
};

}  // namespace tessoradb::runtime
