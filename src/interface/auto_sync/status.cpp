/*
 * Turns a session's sync state into the flat record a host reads. Control runs from two locked
 * copies, the scheduler's status and the last outcome, into a conversion that works on those
 * copies alone. The conversion does its fallible work first, parsing the conflict digest and then
 * registering buffers, and fills the record only once nothing more can fail. Errors travel back as
 * the unexpected side of each result.
 */
#include "interface/auto_sync/status.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "interface/error_codes.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"

namespace tessoradb::interface {

using runtime::Result;

namespace {

// Returns the presence flag the record stores beside the field. Without a digest the field is left
// untouched, so it stays zero only because the caller zero-initialises the record.
std::uint32_t put_optional_digest(std::uint8_t (&field)[32],
                                    const std::optional<runtime::Digest>& digest) {
  if (!digest) return 0;
  const auto bytes = digest->bytes();
  std::copy(bytes.begin(), bytes.end(), field);
  return 1;
}

}  // namespace

Result<runtime::AutoSyncStatus> auto_sync_status_for(AbiSession& session) {
  // The guard lives until the returned copy has been made, so the status cannot change halfway
  // through under this lock.
  auto guard = session.auto_sync_mutex.lock();
  if (guard.poisoned()) return std::unexpected(auto_sync_state_poisoned());
  return session.scheduler.status();
}

Result<LastAutoSyncOutcome> last_auto_sync_outcome_for(AbiSession& session) {
  auto guard = session.outcome_mutex.lock();
  if (guard.poisoned()) return std::unexpected(auto_sync_outcome_poisoned());
  return session.last_outcome;
}

Result<TessoraDbRuntimeAutoSyncStatusV1> abi_auto_sync_status(
    const runtime::AutoSyncStatus& status, const LastAutoSyncOutcome& last) {
  std::optional<runtime::Digest> conflict_revision;
  // Parsed before any buffer is registered, so a malformed revision can return at once with
  // nothing to discard.
  if (status.conflict_revision) {
    auto parsed = runtime::Digest::parse(*status.conflict_revision);
    if (!parsed) return std::unexpected(validation(parsed.error()));
    conflict_revision = *parsed;
  }

  // Registered in record order; a failure discards what came before.
  std::array<TessoraDbRuntimeBufferV1, 3> buffers{};
  auto error = allocate_text_buffer(status.last_error_message.value_or(""));
  if (!error) return std::unexpected(std::move(error.error()));
  buffers[0] = *error;
  auto reason = allocate_text_buffer(status.conflict_reason.value_or(""));
  if (!reason) {
    // The whole array is passed; slots not reached yet are still zeroed from its initialisation.
    discard_buffers(buffers);
    return std::unexpected(std::move(reason.error()));
  }
  buffers[1] = *reason;
  // After any other kind of outcome the third buffer stays zeroed.
  if (last.kind == LastOutcomeKind::Pulled) {
    auto details = allocate_buffer(encode_pull_details(last));
    if (!details) {
      discard_buffers(buffers);
      return std::unexpected(std::move(details.error()));
    }
    buffers[2] = *details;
  }

  TessoraDbRuntimeAutoSyncStatusV1 record{};
  record.size = sizeof(TessoraDbRuntimeAutoSyncStatusV1);
  record.version = 1;
  // Mode reflects the policy alone: an unbound automatic session reports mode 1 with state 2.
  record.mode = status.policy.manual ? 2 : 1;
  record.state = static_cast<std::uint32_t>(status.state) + 1;
  record.has_delay = status.delay_armed ? 1 : 0;
  record.has_conflict_revision = put_optional_digest(record.conflict_revision, conflict_revision);
  record.consecutive_retries = status.consecutive_retryable_failures;
  // A delay of 0 with has_delay set means the wait has run down; with has_delay clear, no timer is
  // armed.
  record.delay_ms = status.delay_armed ? status.delay_ms : 0;
  record.outbound_debounce_ms = status.policy.outbound_debounce_ms;
  record.active_pull_interval_ms = status.policy.active_pull_interval_ms;
  record.idle_pull_interval_ms = status.policy.idle_pull_interval_ms;
  record.retry_initial_ms = status.policy.retry_initial_ms;
  record.retry_max_ms = status.policy.retry_max_ms;
  record.cycles_started = status.cycles_started;
  record.cycles_published = status.published_cycles;
  record.cycles_pulled = status.pulled_cycles;
  record.cycles_up_to_date = status.unchanged_cycles;
  record.conflicts = status.conflicts;
  record.retryable_failures = status.retryable_failures;
  record.failures = status.failures;
  record.error_code = status.last_error_kind
                          ? static_cast<std::uint32_t>(runtime_interface_code(*status.last_error_kind))
                          : 0;
  record.error = buffers[0];
  record.conflict_reason = buffers[1];
  // Unlike the state above, this ordinal is passed on without adding 1.
  record.last_outcome = static_cast<std::uint32_t>(last.kind);
  record.has_attempt_revision = put_optional_digest(record.attempt_revision, last.revision);
  record.replayed_count = last.replayed.size();
  record.quarantined_count = last.quarantined.size();
  record.pull_details = buffers[2];
  return record;
}

Result<TessoraDbRuntimeAutoSyncStatusV1> read_auto_sync_status(AbiSession& session) {
  auto status = auto_sync_status_for(session);
  if (!status) return std::unexpected(std::move(status.error()));
  // The first lock is already released here, so the outcome may be newer than the status.
  auto last = last_auto_sync_outcome_for(session);
  if (!last) return std::unexpected(std::move(last.error()));
  return abi_auto_sync_status(*status, *last);
}

}  // namespace tessoradb::interface
