/*
 * Pairs each branch failure with its kind and text and returns it as a plain value; nothing is
 * thrown, and the caller wraps it in a failed `Result`. Two of the makers take the kind as an
 * argument because one condition is reported under different kinds.
 */
#include "runtime/branch/branch_errors.hpp"

namespace tessoradb::runtime::branch {

TessoraDbRuntimeError ambiguous_commit() {
  return {ErrorKind::StorageUnavailable, "ambiguous local commit requires close and reopen"};
}

// The digest goes into the text, so the message identifies the piece.
TessoraDbRuntimeError piece_collision(const Digest& digest) {
  return {ErrorKind::Integrity, format_message("content-addressed piece collision: {}", digest)};
}

TessoraDbRuntimeError piece_bytes_disagree(const Digest& digest) {
  return {ErrorKind::Integrity, format_message("local piece bytes disagree with name: {}", digest)};
}

TessoraDbRuntimeError pieces_above_budget(ErrorKind kind, std::uint64_t required,
                                          std::uint64_t budget) {
  return {kind,
          format_message("unpublished pieces require {} bytes, above budget {}", required, budget)};
}

TessoraDbRuntimeError commit_clock_overflowed() {
  return {ErrorKind::InternalFailure, "branch commit clock overflowed"};
}

TessoraDbRuntimeError quarantine_sequence_overflowed(ErrorKind kind) {
  return {kind, "quarantine sequence overflowed"};
}

}  // namespace tessoradb::runtime::branch
