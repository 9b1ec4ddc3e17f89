// What one automatic sync cycle of a session came to, as the session's last
// outcome keeps it: the cycle's completion, two lists of transaction ids
// that only a pull fills (the replayed ones, then the quarantined ones), and
// the revision the cycle ended on, when it knows one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/sync/auto_sync.hpp"

namespace tessoradb::interface {

struct AutoSyncCycleOutcome {
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
  runtime::AutoSyncCompletion completion;
  std::optional<runtime::Digest> revision;
};

// The conflict of a cycle that found the remote head at `remote_revision`
// while local changes were still unpublished: nothing pulled, the head
// named by its hexadecimal text and kept as the revision.
AutoSyncCycleOutcome pending_conflict(const runtime::Digest& remote_revision);

}  // namespace tessoradb::interface
