/*
 * Turns failed local file operations and size overflows into error values, with
 * `is_storage_full()` alone deciding which kind a failed operation gets.
 */
#include "runtime/storage/filesystem_local_store/storage_error.hpp"

namespace tessoradb::runtime::local_store {

TessoraDbRuntimeError storage_error(const platform::IoError& error, std::string_view operation) {
  if (error.is_storage_full()) {
    // The system's own message is left out here; only the operation is named.
    return TessoraDbRuntimeError(ErrorKind::StorageFull,
                                 format_message("local storage is full during {}", operation));
  }
  return TessoraDbRuntimeError(
      ErrorKind::StorageUnavailable,
      format_message("local storage failed during {}: {}", operation, error.message()));
}

TessoraDbRuntimeError snapshot_accounting_overflowed() {
  return {ErrorKind::InternalFailure, "local snapshot size accounting overflowed"};
}

// Being an `IoError`, this can still be passed through `storage_error`, which adds the operation's
// name.
platform::IoError snapshot_size_overflowed() {
  return platform::IoError::other("local snapshot size overflowed");
}

}  // namespace tessoradb::runtime::local_store
