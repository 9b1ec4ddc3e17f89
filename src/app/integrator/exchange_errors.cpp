#include "app/integrator/exchange_errors.hpp"

namespace tessoradb::app::integrator::exchange_errors {

Error upload_concurrency_out_of_range() {
  return contract("upload concurrency maximum must be between 1 and 128");
}
Error upload_pending_out_of_range() {
  return contract("upload pending-object maximum must be between 1 and 128");
}
Error fixed_limit_not_positive() {
  return contract("fixed concurrency limit must be positive");
}
Error adaptive_settings_not_positive() {
  return contract("adaptive concurrency settings must be positive");
}
Error adaptive_bounds_not_ordered() {
  return contract("adaptive concurrency bounds are not ordered");
}
Error adaptive_start_outside_bounds() {
  return contract("adaptive concurrency starting limit is outside bounds");
}
Error custom_policy_missing() {
  return contract("custom concurrency policy is null");
}

std::string_view backlog_flag_invalid() {
  return "native transfer backlog flag is invalid";
}
std::string_view transfer_outcome_invalid() {
  return "native transfer outcome is invalid";
}
std::string_view custom_policy_panicked() {
  return "custom concurrency policy panicked";
}

Error keep_last_not_positive() {
  return contract("keep_last must be positive");
}
Error no_collection_report() {
  return contract("tessoradb Runtime returned no report for explicit collection");
}

Error data_for_unavailable_report() {
  return contract("tessoradb Runtime returned data for an unavailable collection report");
}

}  // namespace tessoradb::app::integrator::exchange_errors
