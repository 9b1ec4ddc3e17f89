/*
 * Gives each refusal of the sync client its fixed text, while `contract` supplies the code they
 * have in common. A function here only builds and returns the value; the check that leads to it
 * stays with the caller. Two of them take a name or label and format it into the text, so one
 * function serves several fields.
 */
#include "app/integrator/sync_errors.hpp"

#include <utility>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator::sync_errors {

Error outcome_of_another_engine() {
  return contract("sync outcome belongs to another engine");
}
Error prepared_of_another_engine() {
  return contract("prepared sync belongs to another engine");
}
Error conflict_of_another_engine() {
  return contract("conflict outcome belongs to another engine");
}
Error rebase_of_another_engine() {
  return contract("prepared rebase belongs to another engine");
}
// Reported by `PreparedSync::require_open` when its token is 0, after the owning operation, if
// there is one, was found open.
Error prepared_released() {
  return contract("prepared sync is released");
}
Error outcome_released() {
  return contract("sync outcome is released");
}
Error rebase_released() {
  return contract("prepared rebase is released");
}
// For an object that belongs to an operation this comes before the object's own released error,
// because its `require_open` asks the operation first.
Error operation_released() {
  return contract("sync operation is released");
}
// `SyncOperationResource` tests for this ahead of the released state, so a poisoned lock is
// reported even when the handle is already 0.
Error operation_lock_poisoned() {
  return contract("sync-operation handle lock is poisoned");
}

Error details_truncated() {
  return contract("encoded rebase details are truncated");
}
Error details_invalid_magic() {
  return contract("encoded rebase details have invalid magic");
}
Error details_error_code_flag_invalid() {
  return contract("encoded rebase error-code flag is invalid");
}
Error details_trailing_bytes() {
  return contract("encoded rebase details have trailing bytes");
}
Error details_disagree_with_counts() {
  return contract("encoded rebase details disagree with result counts");
}
Error details_connection_reset_invalid() {
  return contract("encoded rebase connection-reset flag is invalid");
}
// With the name "quarantine" the text reads "encoded rebase quarantine count exceeds its remaining
// bytes".
Error details_count_exceeds_remaining(std::string_view name) {
  return contract(
      runtime::format_message("encoded rebase {} count exceeds its remaining bytes", name));
}
Error pull_details_invalid_magic() {
  return contract("encoded pull details have invalid magic");
}
Error pull_details_trailing_bytes() {
  return contract("encoded pull details have trailing bytes");
}
Error pull_details_contradict_counts() {
  return contract("tessoradb Runtime returned pull details that contradict its counts");
}
Error pull_details_without_pull() {
  return contract("tessoradb Runtime returned pull details without a pull");
}

// The bounds are written into the string, so a changed limit in the check must be changed here
// too. The upper one is 24 hours: 24 * 3600 * 1000 = 86400000.
Error policy_interval_out_of_range(std::string_view label) {
  return contract(
      runtime::format_message("sync {} must be between 1 and 86400000 milliseconds", label));
}
Error policy_idle_below_active() {
  return contract("sync idle pull interval must be at least the active pull interval");
}
Error policy_retry_max_below_initial() {
  return contract("sync maximum retry interval must be at least the initial retry interval");
}

Error status_invalid_flags() {
  return contract("tessoradb Runtime returned invalid automatic-sync status flags");
}
Error status_unknown_outcome() {
  return contract("tessoradb Runtime returned an unknown automatic-sync outcome");
}
Error status_unknown_mode() {
  return contract("tessoradb Runtime returned an unknown automatic-sync mode");
}
Error status_unknown_state() {
  return contract("tessoradb Runtime returned an unknown automatic-sync state");
}
Error status_unknown_error() {
  return contract("tessoradb Runtime returned an unknown automatic-sync error");
}
Error status_error_without_code() {
  return contract("tessoradb Runtime returned an automatic-sync error without an error code");
}

Error driver_lock_poisoned() {
  return contract("automatic-sync driver lock is poisoned");
}
Error driver_own_thread() {
  return contract("automatic-sync driver cannot be controlled from its own worker thread");
}
Error zero_driver_handle() {
  return contract("tessoradb returned a zero automatic-sync driver handle");
}

// `SyncOperation::poll` reports this when the prepared or outcome token in the polled status
// differs from the one it remembers.
Error operation_capability_changed() {
  return contract("tessoradb Runtime changed a sync-operation capability");
}
Error unexpected_operation_phase() {
  return contract("tessoradb Runtime returned an unexpected sync-operation phase");
}
Error request_of_another_operation() {
  return contract("sync request belongs to another operation");
}
Error operation_already_exchanged() {
  return contract("sync operation already has an exchange outcome");
}
// Passed by the exchange step to the empty-record check it shares with completion, which passes
// `completed_empty_with_outcome`; the text thus tells which call returned the record.
Error outcome_for_empty_operation() {
  return contract("tessoradb Runtime returned an outcome for an empty sync operation");
}
// Used once a completion is stored; `operation_outcome_differs` covers the same mismatch before
// that.
Error operation_completed_differently() {
  return contract("sync operation was completed with a different outcome");
}
Error operation_not_exchanged() {
  return contract("sync operation has no completed exchange");
}
Error operation_outcome_differs() {
  return contract("sync operation has a different pending outcome");
}
Error completed_with_different_outcome() {
  return contract("tessoradb Runtime completed with a different sync outcome");
}
Error completed_empty_with_outcome() {
  return contract("tessoradb Runtime completed an empty operation with an outcome");
}

}  // namespace tessoradb::app::integrator::sync_errors
