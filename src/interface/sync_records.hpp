// The records through which sync results reach the host: the publication
// outcome (216 bytes), the rebase result (104 bytes, with its details
// buffer) and the empty outcome of an exchange that had nothing to publish.
// Digests are written as their 32 raw bytes; an absent one is 32 zero bytes
// with its flag 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/sync/publication_outcome.hpp"
#include "runtime/sync/rebase/rebase_result.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// The outcome record for `outcome`, registered under `token`. A conflict's
// reason goes into a new runtime buffer, whose registration is the only
// failure.
runtime::Result<TessoraDbRuntimeSyncOutcomeV1> abi_outcome(
    std::uint64_t token, const runtime::PublicationOutcome& outcome);

// `abi_outcome` with an outcome; without one the record of kind 0, all zero
// after its header.
runtime::Result<TessoraDbRuntimeSyncOutcomeV1> sync_operation_output(
    std::uint64_t token, const std::optional<runtime::PublicationOutcome>& outcome);

// The details bytes of a rebase result: "SVQ2" as soon as one quarantined
// recipe is checked (every record then carries its recipe encoded), else
// "SVQ1"; big-endian counts and lengths. A recipe the wire encoder refuses
// is internal_failure with the encoder's message.
runtime::Result<std::vector<std::uint8_t>> encode_rebase_details(
    const runtime::RebaseResult& result);

// The rebase result record, its details registered as a runtime buffer.
runtime::Result<TessoraDbRuntimeRebaseResultV1> abi_rebase_result(
    const runtime::RebaseResult& result);

}  // namespace tessoradb::interface
