// The failures of the host-storage call bridge, made in one place so that
// every path reporting one uses the same code and text.
#pragma once

#include <string_view>

#include "app/integrator/client_errors.hpp"

namespace tessoradb::app::integrator::storage_bridge_errors {

// internal_failure: a call depth reached the top of its counter.
Error call_nesting_overflowed();
// internal_failure: the callback of the adapter named `label` threw.
Error callback_panicked(std::string_view label);

// contract_violation, the rest.
Error unknown_error_code();
Error emit_callback_null();
Error null_data_pointer(std::string_view label);
Error local_operations_null();
Error local_operation_reserved_nonzero();
Error local_delete_with_data();
Error local_operation_kind_unknown();

}  // namespace tessoradb::app::integrator::storage_bridge_errors
