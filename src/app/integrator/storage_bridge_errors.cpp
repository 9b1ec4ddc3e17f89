/*
 * Builds the error values of the storage call bridge by two routes: faults raised inside the
 * process go through `internal_failure`, and the rest go through `contract`, which refuses a value
 * that was passed or returned.
 */
#include "app/integrator/storage_bridge_errors.hpp"

#include <string>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator::storage_bridge_errors {

namespace {
constexpr std::int32_t kInternalFailureCode = 1;

// Takes the finished text by value, so a freshly formatted message is moved into the error and not
// copied.
Error internal_failure(std::string message) {
  return Error{std::move(message), kInternalFailureCode, 0, 0};
}
}  // namespace

Error call_nesting_overflowed() {
  return internal_failure("bucket adapter call nesting overflowed");
}
Error callback_panicked(std::string_view label) {
  return internal_failure(runtime::format_message("{} callback failed unexpectedly", label));
}

Error unknown_error_code() {
  return contract("storage adapter returned an unknown error code");
}
Error emit_callback_null() {
  return contract("native emit callback is null");
}
// A label of "bucket key" yields "bucket key has a null data pointer".
Error null_data_pointer(std::string_view label) {
  return contract(runtime::format_message("{} has a null data pointer", label));
}
Error local_operations_null() {
  return contract("local operations pointer is null");
}
Error local_operation_reserved_nonzero() {
  return contract("local operation reserved field is nonzero");
}
Error local_delete_with_data() {
  return contract("local delete operation contains unexpected data");
}
Error local_operation_kind_unknown() {
  return contract("local operation kind is unknown");
}

}  // namespace tessoradb::app::integrator::storage_bridge_errors
