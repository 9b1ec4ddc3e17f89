/*
 * Returns an error while a host storage callback is active, so run_owner_export never reaches its
 * body.
 */
#include "app/abi/owner_frame.hpp"

#include "app/abi/abi_errors.hpp"
#include "interface/lib/storage_callback.hpp"

namespace tessoradb::app::abi {

Result<void> refuse_recursive_call() {
  if (interface::storage_callback_active()) {
    return std::unexpected(recursive_call_inside_storage_callback());
  }
  return {};
}

}  // namespace tessoradb::app::abi
