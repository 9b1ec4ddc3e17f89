// The errors the branch area reports from more than one place, made here so
// that every path that reports one of them uses the same kind and text.
#pragma once

#include <cstdint>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::branch {

// storage_unavailable: a group commit failed without saying whether it
// applied; the branch takes no more writes until it is opened again.
TessoraDbRuntimeError ambiguous_commit();
// integrity_error: two different pages hash to `digest`.
TessoraDbRuntimeError piece_collision(const Digest& digest);
// integrity_error: the stored piece named `digest` holds other bytes.
TessoraDbRuntimeError piece_bytes_disagree(const Digest& digest);
// The unpublished pieces need `required` bytes, more than `budget`: `kind`
// says whether a new commit is refused (write_capacity_exceeded) or the
// stored branch does not fit the configured budget (budget_refused).
TessoraDbRuntimeError pieces_above_budget(ErrorKind kind, std::uint64_t required,
                                          std::uint64_t budget);
// internal_failure: the commit clock cannot be stepped again.
TessoraDbRuntimeError commit_clock_overflowed();
// The quarantine sequence has no next value: `kind` is internal_failure
// for a step, integrity_error for a stored sequence already at the end.
TessoraDbRuntimeError quarantine_sequence_overflowed(ErrorKind kind);

}  // namespace tessoradb::runtime::branch
