/*
 * Turns the driver's sync statuses into SyncResult values and hands them to the application's
 * hook. runtime_observer builds the callback, which converts each status with sync_result_of and
 * calls the SyncHook only when there is a result.
 */
#include "app/sdk/sync_hook_observer.hpp"

#include <utility>

#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

void SyncHook::operator()(const SyncResult& result) const noexcept {
  if (!callback_) return;
  // The operator is noexcept, so an exception leaving it would end the process.
  try {
    callback_(result);
  } catch (...) {
    // The hook only listens; its failure changes nothing that was synchronised.
  }
}

std::optional<SyncResult> sync_result_of(const integrator::SyncStatus& status) {
  using Outcome = integrator::LastSyncOutcome;
  switch (status.last_outcome) {
    case Outcome::None:
    case Outcome::Deferred: return std::nullopt;
    // The revision stays optional here, so its absence is no failure, unlike for the two outcomes
    // below.
    case Outcome::Current: return SyncResult{SyncResult::UpToDate{status.last_outcome_revision}};
    case Outcome::Published:
      if (!status.last_outcome_revision) {
        return SyncResult{SyncResult::Failed{errors::sync_omitted_revision(false)}};
      }
      return SyncResult{SyncResult::Published{*status.last_outcome_revision}};
    case Outcome::Pulled:
      if (!status.last_outcome_revision) {
        return SyncResult{SyncResult::Failed{errors::sync_omitted_revision(true)}};
      }
      // The fields are filled by position: pulled_first_ids goes to second_transaction_ids and
      // pulled_second_ids to quarantined_transaction_ids. Both have the same type, so reordering
      // them in Pulled would compile and swap the lists.
      return SyncResult{SyncResult::Pulled{status.pulled_first_ids, status.pulled_second_ids,
                                           *status.last_outcome_revision}};
    case Outcome::Conflict:
      return SyncResult{
          SyncResult::Conflict{status.conflict_reason.value_or(""), status.conflict_revision}};
    case Outcome::Failed: {
      // The status carries no SQLite code, so a SQLite failure is plain
      // sqlite_error; no code at all is an internal failure.
      const auto code = static_cast<std::int32_t>(status.last_error_code.value_or(0));
      return SyncResult{
          SyncResult::Failed{translate_runtime_code(code, status.last_error_message.value_or(""))}};
    }
  }
  return std::nullopt;
}

std::optional<integrator::AutoSyncObserver> runtime_observer(const OpenOptions& options,
                                                             bool has_remote) {
  if (!has_remote || !options.on_sync) return std::nullopt;
  // The lambda holds its own copy of on_sync, not a reference to `options`.
  return integrator::AutoSyncObserver(
      [hook = options.on_sync](const integrator::SyncStatus& status) {
        if (auto result = sync_result_of(status)) (*hook)(*result);
      });
}

}  // namespace tessoradb::app
