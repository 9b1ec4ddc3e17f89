// Execution observations for tests that build statement outcomes.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/execution_outcome.hpp"

namespace tessoradb::test {

// A stepped statement inside a transaction, which ended with `primary` (and
// `extended`, the same code unless given).
inline runtime::ExecutionObservation stepped(std::int32_t primary,
                                             std::optional<std::int32_t> extended = std::nullopt) {
  return runtime::ExecutionObservation{.phase = runtime::ExecutionPhase::Step,
                                       .primary = primary,
                                       .extended = extended.value_or(primary),
                                       .step_entered = true,
                                       .readonly = false,
                                       .in_transaction = true};
}

}  // namespace tessoradb::test
