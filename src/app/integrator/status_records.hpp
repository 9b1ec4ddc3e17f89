// The status records a session or connection reports, decoded strictly: a
// flag or state outside its defined values fails the whole call, except where
// the runtime's own readers are lenient (the branch status's presence flags).
// Counters are copied as the runtime reports them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "app/integrator/client_error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

struct CheckpointResult {
  std::int32_t log_frames = 0;
  std::int32_t checkpointed_frames = 0;

  bool operator==(const CheckpointResult&) const = default;
};

struct CheckpointStatus {
  bool soft_checkpoint_due = false;
  bool soft_checkpoint_queued = false;
  std::uint64_t soft_limit_bytes = 0;
  std::uint64_t forced_limit_bytes = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t soft_scheduled_count = 0;
  std::uint64_t forced_attempt_count = 0;
  std::uint64_t manual_count = 0;
  std::uint64_t completed_count = 0;
  std::uint64_t failure_count = 0;
  std::uint64_t stale_command_count = 0;
  std::uint64_t verified_page_count = 0;
  std::uint64_t reclaimed_byte_count = 0;

  bool operator==(const CheckpointStatus&) const = default;
};

struct PrefetchStatus {
  // 0 to 7 while the background prefetcher lives, 8 once it is closed.
  std::uint32_t background_state = 0;
  // The connection's prefetch counters in the runtime's fixed order.
  std::array<std::uint64_t, 22> counters{};

  bool operator==(const PrefetchStatus&) const = default;
};

// The record's 22 prefetch counters, read or written in their fixed order.
std::array<std::uint64_t, 22> prefetch_counters(
    const TessoraDbRuntimePrefetchStatusV1& record) noexcept;
void set_prefetch_counters(TessoraDbRuntimePrefetchStatusV1& record,
                           const std::array<std::uint64_t, 22>& counters) noexcept;

struct BranchStatus {
  std::uint64_t piece_count = 0;
  std::uint64_t pending_commit_count = 0;
  std::uint64_t resident_piece_bytes = 0;
  std::uint64_t protected_piece_bytes = 0;
  std::uint64_t local_budget_bytes = 0;
  std::optional<std::array<std::uint8_t, 32>> base_revision;
  std::optional<std::array<std::uint8_t, 32>> frozen_prefix_identifier;
  // False exactly for a rollback-v1 branch.
  bool write_ahead_log = false;

  bool operator==(const BranchStatus&) const = default;
};

// The three flags of the session status record, in record order.
struct SessionStatusFlags {
  bool open = false;
  bool exact_revision = false;
  bool closed = false;

  bool operator==(const SessionStatusFlags&) const = default;
};

// Each decoder reads a record the runtime filled after a successful call.
Result<SessionStatusFlags> decode_session_status(const TessoraDbRuntimeSessionStatusV1& record);
BranchStatus decode_branch_status(const TessoraDbRuntimeBranchStatusV1& record) noexcept;
// Absent when the connection has no prefetcher.
Result<std::optional<PrefetchStatus>> decode_prefetch_status(
    const TessoraDbRuntimePrefetchStatusV1& record);
// Absent when the connection has no checkpoint runtime (rollback profile).
Result<std::optional<CheckpointStatus>> decode_checkpoint_status(
    const TessoraDbRuntimeCheckpointStatusV1& record);
CheckpointResult decode_checkpoint_result(
    const TessoraDbRuntimeCheckpointResultV1& record) noexcept;

// The flag pair of a last-insert call: strictly 0 (none) or 1.
Result<std::optional<std::int64_t>> decode_last_insert(std::uint32_t present, std::int64_t rowid);
// The last insert of a mutation call: any nonzero flag counts as present.
std::optional<std::int64_t> decode_mutation_last_insert(std::uint32_t present,
                                                        std::int64_t rowid) noexcept;
Result<bool> decode_readonly_flag(std::uint32_t flag);

}  // namespace tessoradb::app::integrator
