#include "app/integrator/exchange_errors.hpp"

#include <string>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator::exchange_errors {

namespace {
Error client_contract(std::string message) {
  return Error{std::move(message), 18, 0, 0};
}
}  // namespace

Error upload_concurrency_out_of_range() {
  return client_contract("upload concurrency maximum must be between 1 and 128");
}
Error upload_pending_out_of_range() {
  return client_contract("upload pending-object maximum must be between 1 and 128");
}
Error fixed_limit_not_positive() {
  return client_contract("fixed concurrency limit must be positive");
}
Error adaptive_settings_not_positive() {
  return client_contract("adaptive concurrency settings must be positive");
}
Error adaptive_bounds_not_ordered() {
  return client_contract("adaptive concurrency bounds are not ordered");
}
Error adaptive_start_outside_bounds() {
  return client_contract("adaptive concurrency starting limit is outside bounds");
}

Error custom_policy_missing() { return client_contract("custom concurrency policy is null"); }

std::string_view backlog_flag_invalid() { return "native transfer backlog flag is invalid"; }
std::string_view transfer_outcome_invalid() { return "native transfer outcome is invalid"; }
std::string_view custom_policy_panicked() { return "custom concurrency policy panicked"; }

Error exchange_closed() { return client_contract("tessoradb Runtime exchange is closed"); }
Error zero_exchange_handle() {
  return client_contract("tessoradb Runtime returned a zero exchange handle");
}
Error keep_last_not_positive() { return client_contract("keep_last must be positive"); }
Error prepared_sync_released() { return client_contract("prepared sync is released"); }
Error no_collection_report() {
  return client_contract("tessoradb Runtime returned no report for explicit collection");
}

Error invalid_current_revision_flag() {
  return client_contract("tessoradb Runtime returned an invalid current-revision flag");
}
Error absent_nonzero_current_revision() {
  return client_contract("tessoradb Runtime returned an absent nonzero current revision");
}
Error invalid_exchange_status_flag() {
  return client_contract("tessoradb Runtime returned an invalid exchange-status flag");
}
Error absent_nonzero_retained_count() {
  return client_contract("tessoradb Runtime returned an absent nonzero retained count");
}
Error invalid_collection_report_flag() {
  return client_contract("tessoradb Runtime returned an invalid collection report flag");
}
Error invalid_labelled_flag(std::string_view label) {
  return client_contract(
      runtime::format_message("tessoradb Runtime returned an invalid {} flag", label));
}
Error absent_nonzero(std::string_view label) {
  return client_contract(
      runtime::format_message("tessoradb Runtime returned an absent nonzero {}", label));
}
Error data_for_unavailable_report() {
  return client_contract("tessoradb Runtime returned data for an unavailable collection report");
}
Error invalid_key_rotation_flag() {
  return client_contract("tessoradb Runtime returned an invalid key-rotation flag");
}
Error absent_nonzero_source_key_identity() {
  return client_contract("tessoradb Runtime returned an absent nonzero source key identity");
}
Error invalid_sync_outcome() {
  return client_contract("tessoradb Runtime returned an invalid sync outcome");
}

}  // namespace tessoradb::app::integrator::exchange_errors
