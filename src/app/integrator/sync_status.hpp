// The status of a session's automatic-sync scheduler, decoded from the
// runtime's 304-byte status record and its three buffers (the last error,
// the conflict reason and, after a pull, the "SVA1" pull details).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/integrator/client_error.hpp"
#include "app/integrator/pull_details.hpp"
#include "app/integrator/sync_digest.hpp"
#include "app/integrator/sync_policy.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

// At the runtime interface the state travels as its value + 1.
enum class SyncState : std::uint8_t {
  Manual = 0,
  Unbound = 1,
  Scheduled = 2,
  Synchronizing = 3,
  Idle = 4,
  Backoff = 5,
  Conflict = 6,
  Failed = 7,
  Closed = 8,
};

std::string_view sync_state_name(SyncState state) noexcept;

// The outcome of the last finished cycle, as the status numbers it.
enum class LastSyncOutcome : std::uint8_t {
  None = 0,
  Current = 1,
  Published = 2,
  Pulled = 3,
  Conflict = 4,
  Failed = 5,
  Deferred = 6,
};

struct SyncCounters {
  std::uint64_t cycles_started = 0;
  std::uint64_t cycles_published = 0;
  std::uint64_t cycles_pulled = 0;
  std::uint64_t cycles_current = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t retryable_failures = 0;
  std::uint64_t failures = 0;

  bool operator==(const SyncCounters&) const = default;
};

struct SyncStatus {
  std::optional<std::uint64_t> remaining_delay_ms;
  // After a pull: the transactions its rebase replayed, and those whose
  // replays it quarantined.
  std::vector<std::string> pulled_first_ids;
  std::vector<std::string> pulled_second_ids;
  std::optional<std::string> last_error_code_name;
  std::optional<std::string> last_error_message;
  std::optional<std::string> conflict_reason;
  std::optional<std::uint32_t> last_error_code;
  SyncPolicy policy;
  SyncCounters counters;
  std::uint32_t consecutive_failures = 0;
  std::optional<Digest> conflict_revision;
  std::optional<Digest> last_outcome_revision;
  LastSyncOutcome last_outcome = LastSyncOutcome::None;
  SyncState state = SyncState::Unbound;

  bool operator==(const SyncStatus&) const = default;
};

// The status from a record whose three buffers were already taken as
// `error_text`, `conflict_reason` and `pull_details`. The record is checked
// in a fixed order and the first fault is reported: flags and reserved
// fields, outcome, attempt revision, pull details, mode, state, policy,
// texts, error code, conflict revision.
Result<SyncStatus> decode_auto_sync_status_parts(const TessoraDbRuntimeAutoSyncStatusV1& record,
                                                 std::span<const std::uint8_t> error_text,
                                                 std::span<const std::uint8_t> conflict_reason,
                                                 std::span<const std::uint8_t> pull_details);

}  // namespace tessoradb::app::integrator
