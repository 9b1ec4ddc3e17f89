// The failures the client raises itself around exchanges and upload
// policies, made in one place so that every path reporting one uses the same
// text. All are contract violations without SQLite codes.
#pragma once

#include <string_view>

#include "app/integrator/client_errors.hpp"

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
Error keep_last_not_positive();
Error no_collection_report();

// A collection report the runtime marked unavailable but filled.
Error data_for_unavailable_report();

}  // namespace tessoradb::app::integrator::exchange_errors
