/*
 * Copies the runtime's reports into the fixed-size C records a host reads. Each writer clears the
 * record first, which stamps size and version and zeros the rest, so nothing from an earlier use
 * of the record survives. An absent report ends there, and its presence flag of 0 tells those
 * zeros from real ones. The writers share no state and can be called in any order. Only the branch
 * writer can fail, and it does so before it fills any field.
 */
#include "interface/status_records.hpp"

#include <algorithm>
#include <cstdint>

namespace tessoradb::interface {

// This record has no presence flag: counts of 0 and 0 look the same as a merely cleared record, so
// the call's own result has to tell them apart.
void write_checkpoint_result(TessoraDbRuntimeCheckpointResultV1& record,
                             const runtime::CheckpointCounts& counts) noexcept {
  clear_record(record);
  record.log_frames = counts.log_frames;
  record.checkpointed_frames = counts.checkpointed_frames;
}

void write_checkpoint_status(TessoraDbRuntimeCheckpointStatusV1& record,
                             const std::optional<runtime::CheckpointStatus>& status) noexcept {
  clear_record(record);
  // The cleared record is already the answer for an absent status. `available` becomes 1 only
  // below, so a present status whose counters are all 0 can still be told apart.
  if (!status) return;
  record.available = 1;
  // Due and queued are copied separately and neither is derived from the other, so a host should
  // test each one.
  record.soft_checkpoint_due = status->due ? 1 : 0;
  record.soft_checkpoint_queued = status->scheduled ? 1 : 0;
  record.soft_limit_bytes = status->soft_limit;
  record.forced_limit_bytes = status->forced_threshold;
  record.wal_bytes = status->wal_bytes;
  record.soft_scheduled_count = status->soft_scheduled;
  record.forced_attempt_count = status->forced_attempts;
  record.manual_count = status->manual;
  record.completed_count = status->completed;
  record.failure_count = status->failures;
  record.stale_command_count = status->stale_commands;
  record.verified_page_count = status->verified_pages;
  record.reclaimed_byte_count = status->reclaimed_bytes;
}

void write_collection_report(TessoraDbRuntimeCollectionReportV1& record,
                             const std::optional<runtime::CollectionReport>& report) noexcept {
  clear_record(record);
  if (!report) return;
  // Writes one optional digest and returns its presence flag. With no floor before and one after,
  // the flags are 0 and 1, and floor_before keeps the zeros of the clearing. The copy takes its
  // length from the digest, which must not exceed the field's 32 bytes.
  const auto floor = [](std::uint8_t (&field)[32], const std::optional<runtime::Digest>& digest) {
    if (!digest) return 0u;
    const auto bytes = digest->bytes();
    std::copy(bytes.begin(), bytes.end(), field);
    return 1u;
  };
  record.available = 1;
  record.deferred = report->deferred ? 1 : 0;
  record.floor_before_present = floor(record.floor_before, report->floor_before);
  record.floor_after_present = floor(record.floor_after, report->floor_after);
  record.head_epoch = report->epoch;
  record.retained_objects = report->retained;
  record.deleted_objects = report->deleted;
}

void write_prefetch_status(TessoraDbRuntimePrefetchStatusV1& record,
                           const std::optional<runtime::PrefetchStatus>& status) noexcept {
  clear_record(record);
  if (!status) return;
  const runtime::SchedulerCounters& c = status->counters;
  record.present = 1;
  // The enum's own number goes to the host, so renumbering or reordering its states changes what
  // hosts read.
  record.state = static_cast<std::uint32_t>(status->state);
  record.limit = status->limit;
  record.active = status->active;
  record.queued = status->queued;
  record.ready_pieces = status->ready_pieces;
  record.ready_bytes = status->ready_bytes;
  record.background_cap_bytes = status->background_cap_bytes;
  // From here on the values come from the nested counters; those above come from the status
  // itself.
  record.demand_requests = c.demand_requests;
  record.demand_joins = c.demand_joins;
  record.demand_ready_hits = c.demand_ready_hits;
  record.statement_requests = c.statement_requests;
  record.background_requests = c.background_requests;
  record.speculative_cancellations = c.speculative_cancellations;
  record.speculative_ready = c.speculative_ready;
  record.ready_discards = c.ready_discards;
  record.speculative_failures = c.speculative_failures;
  record.background_pages_installed = c.background_pages_installed;
  record.background_pages_not_kept = c.background_pages_not_kept;
  record.background_batches_accepted = c.background_batches_accepted;
  record.background_batches_rejected = c.background_batches_rejected;
  record.policy_failures = c.policy_failures;
  record.limit_increases = c.limit_increases;
  record.limit_decreases = c.limit_decreases;
}

// Open and closed are opposites in a filled record, so exactly one of them is 1. Both are 0 only
// in a record that was cleared and not filled.
void write_session_status(TessoraDbRuntimeSessionStatusV1& record, bool closed,
                          bool exact_revision) noexcept {
  clear_record(record);
  record.open = closed ? 0 : 1;
  record.exact_revision = exact_revision ? 1 : 0;
  record.closed = closed ? 1 : 0;
}

runtime::Result<void> write_branch_status(TessoraDbRuntimeBranchStatusV1& record,
                                          const runtime::BranchStatus& status) {
  clear_record(record);
  // The phase is settled before any other field is written, so that a failure leaves nothing but
  // the header and zeros. No rebase gives 0, "staged" 1 and "replaying" 2. The names are compared
  // exactly, so a phase added or renamed in the runtime fails this call until it has a number
  // here.
  std::uint32_t phase = 0;
  if (status.rebase_phase) {
    if (*status.rebase_phase == "staged") {
      phase = 1;
    } else if (*status.rebase_phase == "replaying") {
      phase = 2;
    } else {
      return runtime::fail(runtime::ErrorKind::InternalFailure,
                           "branch status has an unknown rebase phase");
    }
  }
  // Any profile other than WalExclusiveV1 is reported as 1, so a new profile would pass for that
  // one unless it gets a case here. 0 is left to cleared records.
  record.engine_profile =
      status.engine_profile == runtime::SqliteEngineProfile::WalExclusiveV1 ? 2 : 1;
  record.rebase_phase = phase;
  record.piece_count = status.piece_count;
  record.pending_commit_count = status.pending_commits;
  record.resident_piece_bytes = status.resident_piece_bytes;
  record.protected_piece_bytes = status.protected_piece_bytes;
  record.local_budget_bytes = status.local_budget_bytes;
  record.replay_queue_length = status.replay_queue_length;
  record.quarantine_diagnostics_limit = status.quarantine_diagnostic_limit;
  record.quarantine_tombstone_count = status.quarantine_tombstone_count;
  // Counts the quarantines listed in the report; the tombstones have a count of their own above.
  record.quarantine_count = status.quarantines.size();
  // The flag tells an absent revision from one whose bytes happen to be zero. The copy is as long
  // as the identifier, so the record's field must be at least that long; the same holds for the
  // frozen prefix below.
  if (status.base_revision) {
    record.base_revision_present = 1;
    const auto bytes = status.base_revision->bytes();
    std::copy(bytes.begin(), bytes.end(), record.base_revision);
  }
  if (status.frozen_identifier) {
    record.frozen_prefix_present = 1;
    const auto bytes = status.frozen_identifier->bytes();
    std::copy(bytes.begin(), bytes.end(), record.frozen_prefix_identifier);
  }
  return {};
}

}  // namespace tessoradb::interface
