/*
 * Each record starts zero-filled and is then stamped with its own size; a binding nests a complete
 * initial value.
 */
#include "app/abi/value_records.hpp"

namespace tessoradb::app::abi {

TessoraDbValueV1 initial_value() noexcept {
  TessoraDbValueV1 value{};
  value.size = sizeof(TessoraDbValueV1);
  value.kind = TESSORADB_VALUE_NULL_V1;
  return value;
}

TessoraDbBindingV1 initial_binding() noexcept {
  TessoraDbBindingV1 binding{};
  binding.size = sizeof(TessoraDbBindingV1);
  // The nested value carries its own size, which zero-filling the binding would leave at 0.
  binding.value = initial_value();
  return binding;
}

TessoraDbBindingsV1 initial_bindings() noexcept {
  TessoraDbBindingsV1 bindings{};
  bindings.size = sizeof(TessoraDbBindingsV1);
  bindings.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
  return bindings;
}

}  // namespace tessoradb::app::abi
