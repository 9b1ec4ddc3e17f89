/*
 * Turns the fixed-layout records and flag words that runtime calls fill in into the client's own
 * status types. Decoders returning a Result refuse malformed flags or states before building a
 * value, while the noexcept ones accept what they are given and cannot report an error. For the
 * optional prefetch and checkpoint records, a zero presence word yields an empty optional before
 * the other fields are looked at. Counts and byte sizes are copied through unchecked.
 */
#include "app/integrator/status_records.hpp"

#include <algorithm>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

// Background prefetch states 0 to 7 live, 8 closed.
constexpr std::uint32_t last_prefetch_background_state = 8;

// Checked before a field is compared with 1, since that comparison alone would quietly read a
// malformed 2 as false.
bool is_flag(std::uint32_t value) noexcept {
  return value <= 1;
}

// The array reference fixes the length at compile time, so the copy fills all 32 bytes of the
// uninitialised digest.
std::array<std::uint8_t, 32> digest_of(const std::uint8_t (&field)[32]) noexcept {
  std::array<std::uint8_t, 32> digest;
  std::copy(std::begin(field), std::end(field), digest.begin());
  return digest;
}

}  // namespace

Result<SessionStatusFlags> decode_session_status(const TessoraDbRuntimeSessionStatusV1& record) {
  // One bad field rejects the whole record, and a nonzero reserved word counts as bad. The same
  // error is returned whichever field failed.
  if (!is_flag(record.open) || !is_flag(record.exact_revision) || !is_flag(record.closed) ||
      record.reserved != 0) {
    return std::unexpected(invalid_state("session status"));
  }
  // Initialised by position with three bools, so reordering the members of SessionStatusFlags
  // would still compile but swap their meanings.
  return SessionStatusFlags{record.open == 1, record.exact_revision == 1, record.closed == 1};
}

BranchStatus decode_branch_status(const TessoraDbRuntimeBranchStatusV1& record) noexcept {
  BranchStatus status;
  status.piece_count = record.piece_count;
  status.pending_commit_count = record.pending_commit_count;
  status.resident_piece_bytes = record.resident_piece_bytes;
  status.protected_piece_bytes = record.protected_piece_bytes;
  status.local_budget_bytes = record.local_budget_bytes;
  // Any nonzero presence word counts here, so 2 is taken like 1. With 0 the digest bytes are
  // ignored and the optional keeps its default.
  if (record.base_revision_present != 0) status.base_revision = digest_of(record.base_revision);
  if (record.frozen_prefix_present != 0) {
    status.frozen_prefix_identifier = digest_of(record.frozen_prefix_identifier);
  }
  // Profile 1 alone gives false; any other number, such as 0 or 2, gives true.
  status.write_ahead_log = record.engine_profile != 1;
  return status;
}

namespace {

// The counter fields of the prefetch status record, in the runtime's order.
constexpr std::array<std::uint64_t TessoraDbRuntimePrefetchStatusV1::*, 22> kPrefetchCounterFields =
    {&TessoraDbRuntimePrefetchStatusV1::limit,
     &TessoraDbRuntimePrefetchStatusV1::active,
     &TessoraDbRuntimePrefetchStatusV1::queued,
     &TessoraDbRuntimePrefetchStatusV1::ready_pieces,
     &TessoraDbRuntimePrefetchStatusV1::ready_bytes,
     &TessoraDbRuntimePrefetchStatusV1::background_cap_bytes,
     &TessoraDbRuntimePrefetchStatusV1::demand_requests,
     &TessoraDbRuntimePrefetchStatusV1::demand_joins,
     &TessoraDbRuntimePrefetchStatusV1::demand_ready_hits,
     &TessoraDbRuntimePrefetchStatusV1::statement_requests,
     &TessoraDbRuntimePrefetchStatusV1::background_requests,
     &TessoraDbRuntimePrefetchStatusV1::speculative_cancellations,
     &TessoraDbRuntimePrefetchStatusV1::speculative_ready,
     &TessoraDbRuntimePrefetchStatusV1::ready_discards,
     &TessoraDbRuntimePrefetchStatusV1::speculative_failures,
     &TessoraDbRuntimePrefetchStatusV1::background_pages_installed,
     &TessoraDbRuntimePrefetchStatusV1::background_pages_not_kept,
     &TessoraDbRuntimePrefetchStatusV1::background_batches_accepted,
     &TessoraDbRuntimePrefetchStatusV1::background_batches_rejected,
     &TessoraDbRuntimePrefetchStatusV1::policy_failures,
     &TessoraDbRuntimePrefetchStatusV1::limit_increases,
     &TessoraDbRuntimePrefetchStatusV1::limit_decreases};

}  // namespace

// Position i in the result is the field at position i of the table: index 0 is limit and index 21
// is limit_decreases. Reordering the table changes what each index means to callers.
std::array<std::uint64_t, 22> prefetch_counters(
    const TessoraDbRuntimePrefetchStatusV1& record) noexcept {
  std::array<std::uint64_t, 22> counters{};
  for (std::size_t i = 0; i < counters.size(); ++i) {
    counters[i] = record.*kPrefetchCounterFields[i];
  }
  return counters;
}

// The inverse of prefetch_counters through the same table, so counters written here read back at
// the same indexes. The record's present and state words are left untouched and must be set
// separately.
void set_prefetch_counters(TessoraDbRuntimePrefetchStatusV1& record,
                           const std::array<std::uint64_t, 22>& counters) noexcept {
  for (std::size_t i = 0; i < counters.size(); ++i) {
    record.*kPrefetchCounterFields[i] = counters[i];
  }
}

Result<std::optional<PrefetchStatus>> decode_prefetch_status(
    const TessoraDbRuntimePrefetchStatusV1& record) {
  if (record.present == 0) return std::nullopt;
  // Zero has already returned, so the flag's value is not needed; only the error for a malformed
  // word matters.
  if (auto enabled = strict_flag(record.present, "prefetch enabled"); !enabled) {
    return std::unexpected(std::move(enabled.error()));
  }
  // Both bounds are accepted states: 0 is the lowest and 8, closed, the highest. A new runtime
  // state needs the upper constant raised first, or its records fail to decode.
  auto state =
      strict_state(record.state, 0, last_prefetch_background_state, "prefetch background state");
  if (!state) return std::unexpected(std::move(state.error()));
  PrefetchStatus status;
  status.background_state = *state;
  status.counters = prefetch_counters(record);
  return status;
}

Result<std::optional<CheckpointStatus>> decode_checkpoint_status(
    const TessoraDbRuntimeCheckpointStatusV1& record) {
  // An unavailable record is a normal empty result, not an error, even if its other flags hold
  // malformed values.
  if (record.available == 0) return std::nullopt;
  if (auto available = strict_flag(record.available, "checkpoint availability"); !available) {
    return std::unexpected(std::move(available.error()));
  }
  // Both flags are validated before the status is filled, so a caller gets a complete status or an
  // error.
  if (!is_flag(record.soft_checkpoint_due) || !is_flag(record.soft_checkpoint_queued)) {
    return std::unexpected(invalid_flag("checkpoint status"));
  }
  CheckpointStatus status;
  status.soft_checkpoint_due = record.soft_checkpoint_due == 1;
  status.soft_checkpoint_queued = record.soft_checkpoint_queued == 1;
  status.soft_limit_bytes = record.soft_limit_bytes;
  status.forced_limit_bytes = record.forced_limit_bytes;
  status.wal_bytes = record.wal_bytes;
  status.soft_scheduled_count = record.soft_scheduled_count;
  status.forced_attempt_count = record.forced_attempt_count;
  status.manual_count = record.manual_count;
  status.completed_count = record.completed_count;
  status.failure_count = record.failure_count;
  status.stale_command_count = record.stale_command_count;
  status.verified_page_count = record.verified_page_count;
  status.reclaimed_byte_count = record.reclaimed_byte_count;
  return status;
}

CheckpointResult decode_checkpoint_result(
    const TessoraDbRuntimeCheckpointResultV1& record) noexcept {
  // Positional again: log frames first, then checkpointed frames.
  return CheckpointResult{record.log_frames, record.checkpointed_frames};
}

// Keeps three outcomes apart: an error for a malformed flag, empty when there is no row id, and
// the id itself. With present 0 and rowid 7 the 7 is dropped; with present 1 it is returned, and a
// row id of 0 is still a value.
Result<std::optional<std::int64_t>> decode_last_insert(std::uint32_t present, std::int64_t rowid) {
  auto flag = strict_flag(present, "last-insert");
  if (!flag) return std::unexpected(std::move(flag.error()));
  if (!*flag) return std::nullopt;
  return rowid;
}

// Unlike decode_last_insert, this has no error path: the flag goes through loose_flag, and the
// outcome is either empty or the row id.
std::optional<std::int64_t> decode_mutation_last_insert(std::uint32_t present,
                                                        std::int64_t rowid) noexcept {
  if (!loose_flag(present)) return std::nullopt;
  return rowid;
}

Result<bool> decode_readonly_flag(std::uint32_t flag) {
  return strict_flag(flag, "statement-readonly");
}

}  // namespace tessoradb::app::integrator
