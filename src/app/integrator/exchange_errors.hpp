// The failures the client raises itself around exchanges and upload
// policies, made in one place so that every path reporting one uses the same
// text. All are contract violations without SQLite codes.
#pragma once

#include <string_view>

#include "app/integrator/client_error.hpp"

namespace tessoradb::app::integrator::exchange_errors {

// Upload options and concurrency policies.
Error upload_concurrency_out_of_range();
Error upload_pending_out_of_range();
Error fixed_limit_not_positive();
Error adaptive_settings_not_positive();
Error adaptive_bounds_not_ordered();
Error adaptive_start_outside_bounds();
Error custom_policy_missing();

// The custom policy's answers to the runtime (reported through a host error).
std::string_view backlog_flag_invalid();
std::string_view transfer_outcome_invalid();
std::string_view custom_policy_panicked();

// Exchange methods.
Error exchange_closed();
Error zero_exchange_handle();
Error keep_last_not_positive();
Error prepared_sync_released();
Error no_collection_report();

// Records the runtime returned that break their own rules.
Error invalid_current_revision_flag();
Error absent_nonzero_current_revision();
Error invalid_exchange_status_flag();
Error absent_nonzero_retained_count();
Error invalid_collection_report_flag();
// `label` names the optional floor ("collection floor-before", ...).
Error invalid_labelled_flag(std::string_view label);
Error absent_nonzero(std::string_view label);
Error data_for_unavailable_report();
Error invalid_key_rotation_flag();
Error absent_nonzero_source_key_identity();
Error invalid_sync_outcome();

}  // namespace tessoradb::app::integrator::exchange_errors
