// The failures the client raises itself while it synchronises a session:
// stepwise sync, rebase and pull details, automatic sync and sync
// operations. Each is a contract violation (code 18) without SQLite codes,
// made here so that every path reporting one uses the same text.
#pragma once

#include <string>
#include <string_view>

#include "app/integrator/client_errors.hpp"

namespace tessoradb::app::integrator::sync_errors {

// Ownership and lifetime of sync objects.
Error outcome_of_another_engine();
Error prepared_of_another_engine();
Error conflict_of_another_engine();
Error rebase_of_another_engine();
Error prepared_released();
Error outcome_released();
Error rebase_released();
Error operation_released();
Error operation_lock_poisoned();

// Rebase and pull details.
Error details_truncated();
Error details_invalid_magic();
Error details_error_code_flag_invalid();
Error details_trailing_bytes();
Error details_disagree_with_counts();
Error details_connection_reset_invalid();
// `name` is the kind of item counted: "quarantine", "recipe-statement" or
// "string-list".
Error details_count_exceeds_remaining(std::string_view name);
Error pull_details_invalid_magic();
Error pull_details_trailing_bytes();
Error pull_details_contradict_counts();
Error pull_details_without_pull();

// Sync policy; `label` names the interval out of its range.
Error policy_interval_out_of_range(std::string_view label);
Error policy_idle_below_active();
Error policy_retry_max_below_initial();

// The automatic-sync status record.
Error status_invalid_flags();
Error status_unknown_outcome();
Error status_unknown_mode();
Error status_unknown_state();
Error status_unknown_error();
Error status_error_without_code();

// The automatic-sync driver slot.
Error driver_lock_poisoned();
Error zero_driver_handle();
// Driver control other than a wake from inside the driver's own report.
Error driver_own_thread();

// Sync operations.
Error operation_capability_changed();
Error unexpected_operation_phase();
Error request_of_another_operation();
Error operation_already_exchanged();
Error outcome_for_empty_operation();
Error operation_completed_differently();
Error operation_not_exchanged();
Error operation_outcome_differs();
Error completed_with_different_outcome();
Error completed_empty_with_outcome();

}  // namespace tessoradb::app::integrator::sync_errors
