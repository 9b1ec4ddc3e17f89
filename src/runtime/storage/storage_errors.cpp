/*
 * Builds the error values the stores return, each a fixed kind with its message.
 */
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime::storage {

// The kind is StorageUnavailable, while a closed bucket gives Unavailable; code that branches on
// the kind sees two different cases.
TessoraDbRuntimeError local_closed() {
  return {ErrorKind::StorageUnavailable, "local storage is closed"};
}

TessoraDbRuntimeError local_value_missing(std::string_view name) {
  return {ErrorKind::Missing, format_message("local value is missing: {}", name)};
}

TessoraDbRuntimeError bucket_closed() {
  return {ErrorKind::Unavailable, "bucket is closed"};
}

TessoraDbRuntimeError bucket_object_disagrees(std::string_view key) {
  return {ErrorKind::Conflict, format_message("immutable bucket object disagrees: {}", key)};
}


TessoraDbRuntimeError compaction_threshold_not_positive() {
  return {ErrorKind::ContractViolation, "local compaction threshold must be positive"};
}

}  // namespace tessoradb::runtime::storage
