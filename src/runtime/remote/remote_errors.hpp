// The errors the remote area reports from more than one place (and that the
// areas above it report about the same remote state), made here so that
// every path that reports one of them uses the same kind and text.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::remote {

// sync_deferred: the head is in a cleaning tenure; nothing may be read
// against it or published over it until the tenure ends.
TessoraDbRuntimeError head_cleaning();
// integrity_error: a transaction ID appears twice in the retained history.
TessoraDbRuntimeError history_repeats_transaction();
// integrity_error: following parents from the head comes back to a
// revision already seen.
TessoraDbRuntimeError ancestry_cycle();
// integrity_error: the head's ancestry ends without reaching the floor.
TessoraDbRuntimeError floor_not_ancestor();
// internal_failure: a batch reader answered fewer reads than it was given.
TessoraDbRuntimeError batch_omitted_result();
// contract_violation: a read concurrency outside 1..`maximum`.
TessoraDbRuntimeError read_concurrency_out_of_range(std::uint64_t maximum);

}  // namespace tessoradb::runtime::remote
