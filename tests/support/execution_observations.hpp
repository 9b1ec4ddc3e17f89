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

// A statement SQLite refused to prepare (SQLITE_ERROR) outside a
// transaction, before anything was known of it.
inline runtime::ExecutionObservation prepare_refused() {
  return runtime::ExecutionObservation{.phase = runtime::ExecutionPhase::Prepare,
                                       .primary = 1,
                                       .extended = 1,
                                       .step_entered = false,
                                       .readonly = std::nullopt,
                                       .in_transaction = false};
}

// A read-only statement whose binding SQLite refused (SQLITE_RANGE) inside a
// transaction.
inline runtime::ExecutionObservation bind_refused() {
  return runtime::ExecutionObservation{.phase = runtime::ExecutionPhase::Bind,
                                       .primary = 25,
                                       .extended = 25,
                                       .step_entered = false,
                                       .readonly = true,
                                       .in_transaction = true};
}

}  // namespace tessoradb::test
