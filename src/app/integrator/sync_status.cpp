/*
 * Turns the runtime's raw scheduler status and its separate byte buffers into a typed status,
 * stopping at the first inconsistency. The status is built in a local and returned only at the
 * end, so a caller gets either a complete status or an error. The reported policy goes through the
 * same validation as one set by the client.
 */
#include "app/integrator/sync_status.hpp"

#include <array>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/sync_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

namespace sync_status_file {
namespace {
// Outcomes travel unshifted, so the largest is 6; states travel one higher than their enumerator,
// so the largest is 9.
constexpr std::uint32_t kLastOutcome = static_cast<std::uint32_t>(LastSyncOutcome::Deferred);
constexpr std::uint32_t kLastState = static_cast<std::uint32_t>(SyncState::Closed) + 1;
}  // namespace
}  // namespace sync_status_file

std::string_view sync_state_name(SyncState state) noexcept {
  static constexpr std::array<std::string_view, 9> kNames{"Manual",        "Unbound", "Scheduled",
                                                          "Synchronizing", "Idle",    "Backoff",
                                                          "Conflict",      "Failed",  "Closed"};
  // The enumerator is the index and is not range-checked here, so the names must stay in enum
  // order and a new state needs a new entry.
  return kNames[static_cast<std::size_t>(state)];
}

Result<SyncStatus> decode_auto_sync_status_parts(const TessoraDbRuntimeAutoSyncStatusV1& record,
                                                 std::span<const std::uint8_t> error_text,
                                                 std::span<const std::uint8_t> conflict_reason,
                                                 std::span<const std::uint8_t> pull_details) {
  // Later steps compare these flags with 1 and treat anything else as absent, so a 2 has to be
  // refused here.
  if (record.has_delay > 1 || record.has_conflict_revision > 1 || record.has_attempt_revision > 1 ||
      record.reserved != 0 || record.reserved2 != 0) {
    return std::unexpected(sync_errors::status_invalid_flags());
  }
  if (record.last_outcome > sync_status_file::kLastOutcome) {
    return std::unexpected(sync_errors::status_unknown_outcome());
  }
  SyncStatus status;
  status.last_outcome = static_cast<LastSyncOutcome>(record.last_outcome);
  if (record.has_attempt_revision == 1) {
    // A revision flagged as absent must be all zero bytes; leftover bytes are an error rather than
    // silently dropped.
    status.last_outcome_revision = digest_from(record.attempt_revision);
  } else if (!all_zero(record.attempt_revision)) {
    return std::unexpected(absent_nonzero("attempt revision"));
  }

  auto pulled = decode_pull_details(record, pull_details);
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  status.pulled_first_ids = std::move(pulled->first);
  status.pulled_second_ids = std::move(pulled->second);

  // This must come before the mapping below, which turns anything other than 1 into Manual.
  if (record.mode != 1 && record.mode != 2) {
    return std::unexpected(sync_errors::status_unknown_mode());
  }
  if (record.state < 1 || record.state > sync_status_file::kLastState) {
    return std::unexpected(sync_errors::status_unknown_state());
  }
  // The range check above rules out 0, which would wrap around here. For example, 5 becomes 4,
  // which is Idle.
  status.state = static_cast<SyncState>(record.state - 1);

  SyncPolicy policy;
  policy.outbound_debounce_ms = record.outbound_debounce_ms;
  policy.active_pull_interval_ms = record.active_pull_interval_ms;
  policy.idle_pull_interval_ms = record.idle_pull_interval_ms;
  policy.retry_initial_ms = record.retry_initial_ms;
  policy.retry_max_ms = record.retry_max_ms;
  policy.mode = record.mode == 1 ? SyncMode::Automatic : SyncMode::Manual;
  auto valid = SyncPolicy::validate(policy);
  if (!valid) return std::unexpected(std::move(valid.error()));
  status.policy = *valid;

  // Both texts are checked before the error code, so malformed text is reported even when the code
  // is 0.
  if (!runtime::is_valid_utf8(error_text)) {
    return std::unexpected(non_utf8_text("automatic-sync error"));
  }
  if (!runtime::is_valid_utf8(conflict_reason)) {
    return std::unexpected(non_utf8_text("conflict reason"));
  }
  // A code may come with an empty text, which gives a message that is present but empty. Text
  // without a code is refused.
  if (record.error_code != 0) {
    auto name = error_code_name(record.error_code);
    if (!name) return std::unexpected(sync_errors::status_unknown_error());
    status.last_error_code = record.error_code;
    status.last_error_code_name = std::string(*name);
    status.last_error_message = std::string(error_text.begin(), error_text.end());
  } else if (!error_text.empty()) {
    return std::unexpected(sync_errors::status_error_without_code());
  }

  if (record.has_conflict_revision == 1) {
    status.conflict_revision = digest_from(record.conflict_revision);
  } else if (!all_zero(record.conflict_revision)) {
    return std::unexpected(absent_nonzero("conflict revision"));
  }
  // An empty reason stays unset, and a reason is accepted whether or not a conflict revision came
  // with it.
  if (!conflict_reason.empty()) {
    status.conflict_reason = std::string(conflict_reason.begin(), conflict_reason.end());
  }
  if (record.has_delay == 1) status.remaining_delay_ms = record.delay_ms;
  // Filled by position, so this order must follow the fields of SyncCounters; cycles_up_to_date
  // lands in cycles_current.
  status.counters = {record.cycles_started,    record.cycles_published, record.cycles_pulled,
                     record.cycles_up_to_date, record.conflicts,        record.retryable_failures,
                     record.failures};
  status.consecutive_failures = record.consecutive_retries;
  return status;
}

}  // namespace tessoradb::app::integrator
