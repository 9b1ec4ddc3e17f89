// Identities of native prefetch runtimes: one process-wide sequence, so that
// an install generation stamped by one runtime is never taken for another's.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// The next identity, the first being 1; internal_failure once the sequence
// reached the largest value (nothing is consumed then).
Result<std::uint64_t> next_prefetch_runtime_identity();

// Test seam: the sequence continues after `last` (the next identity is
// `last` + 1).
void set_last_prefetch_runtime_identity_for_testing(std::uint64_t last);

}  // namespace tessoradb::runtime
