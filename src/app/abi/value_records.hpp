// The value, binding and bindings records through which SQL values cross
// the interface: their initial contents.
#pragma once

#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// Size 48, kind null, every other byte zero.
TessoraDbValueV1 initial_value() noexcept;
// Size 72, no name, an initial value.
TessoraDbBindingV1 initial_binding() noexcept;
// Size 24, positional, no items.
TessoraDbBindingsV1 initial_bindings() noexcept;

}  // namespace tessoradb::app::abi
