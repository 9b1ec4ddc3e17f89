#include "app/integrator/storage_bridge_errors.hpp"

#include <string>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator::storage_bridge_errors {

namespace {
constexpr std::int32_t kInternalFailure = 1;
constexpr std::int32_t kContractViolation = 18;

Error client_failure(std::int32_t code, std::string message) {
  return Error{std::move(message), code, 0, 0};
}
}  // namespace

Error call_nesting_overflowed() {
  return client_failure(kInternalFailure, "bucket adapter call nesting overflowed");
}
Error callback_panicked(std::string_view label) {
  return client_failure(kInternalFailure,
                        runtime::format_message("{} callback failed unexpectedly", label));
}

Error unknown_error_code() {
  return client_failure(kContractViolation, "storage adapter returned an unknown error code");
}
Error emit_callback_null() {
  return client_failure(kContractViolation, "native emit callback is null");
}
Error null_data_pointer(std::string_view label) {
  return client_failure(kContractViolation,
                        runtime::format_message("{} has a null data pointer", label));
}
Error not_utf8(std::string_view label) {
  return client_failure(kContractViolation, runtime::format_message("{} is not UTF-8", label));
}
Error local_operations_null() {
  return client_failure(kContractViolation, "local operations pointer is null");
}
Error local_operation_reserved_nonzero() {
  return client_failure(kContractViolation, "local operation reserved field is nonzero");
}
Error local_delete_with_data() {
  return client_failure(kContractViolation, "local delete operation contains unexpected data");
}
Error local_operation_kind_unknown() {
  return client_failure(kContractViolation, "local operation kind is unknown");
}

}  // namespace tessoradb::app::integrator::storage_bridge_errors
