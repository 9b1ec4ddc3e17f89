// The report a branch gives of itself: sizes, budget and the state of its
// publication and rebase work. A copy: it never changes after it is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"

namespace tessoradb::runtime {

struct BranchStatus {
  std::optional<Digest> base_revision;
  // Pages of the current image.
  std::uint64_t piece_count = 0;
  // Local commits not yet published.
  std::uint64_t pending_commits = 0;
  // Byte figures are piece counts × 65,536.
  std::uint64_t resident_piece_bytes = 0;
  std::uint64_t protected_piece_bytes = 0;
  std::uint64_t local_budget_bytes = 0;
  // The identifier of the outbox prefix frozen for a publication.
  std::optional<Digest> frozen_identifier;
  // "staged" or "replaying" while a rebase exists.
  std::optional<std::string> rebase_phase;
  std::uint64_t replay_queue_length = 0;
  std::vector<QuarantineRecord> quarantines;
  std::uint64_t quarantine_tombstone_count = 0;
  std::uint64_t quarantine_diagnostic_limit = 0;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::RollbackV1;
  // The refusal of the first damaged pending record the check after open
  // found, if any.
  std::optional<std::string> damaged_pending_record;

  bool operator==(const BranchStatus&) const = default;
};

}  // namespace tessoradb::runtime
