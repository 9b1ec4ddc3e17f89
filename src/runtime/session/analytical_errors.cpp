/*
 * Builds the error values that the analytical readers, snapshots and cursors return. Each function
 * pairs an ErrorKind with a message and hands the result back by value; nothing is thrown or
 * logged here, and callers wrap it in `std::unexpected`. The functions share no state, so they can
 * be called from any thread and in any order. Callers can branch on the kind, so changing one
 * alters behaviour and not just wording.
 */
#include "runtime/session/analytical_errors.hpp"

namespace tessoradb::runtime::analytical_errors {

// The limit is inclusive: an open passes 64, so counts 0 and 65 both report "between 1 and 64".
TessoraDbRuntimeError reader_count_out_of_range(std::uint64_t limit) {
  return {ErrorKind::ContractViolation,
          format_message("analytical reader count must be between 1 and {}", limit)};
}

TessoraDbRuntimeError replay_incomplete() {
  return {ErrorKind::ContractViolation, "analytical reads require completed local replay"};
}

TessoraDbRuntimeError not_read_only() {
  return {ErrorKind::InternalFailure, "analytical reader is not read-only"};
}

// Folds both failures into one text, reset first, and reports InternalFailure whatever kinds the
// two had.
TessoraDbRuntimeError cleanup_failed(const TessoraDbRuntimeError& reset,
                                     const TessoraDbRuntimeError& close) {
  return {ErrorKind::InternalFailure,
          format_message("analytical reader cleanup failed ({}); closing it also failed ({})",
                         reset, close)};
}

// The snapshot tests this before it tests for closure: with 4 readers, index 4 gives this error
// even after close, while index 3 then gives `snapshot_closed`.
TessoraDbRuntimeError reader_outside_snapshot() {
  return {ErrorKind::ContractViolation, "analytical reader is outside the snapshot"};
}

TessoraDbRuntimeError snapshot_closed() {
  return {ErrorKind::StorageUnavailable, "analytical read snapshot is closed"};
}

TessoraDbRuntimeError execute_with_open_cursors() {
  return {ErrorKind::ContractViolation,
          "analytical reader cannot execute while its cursors are open"};
}

TessoraDbRuntimeError read_only_statements_only() {
  return {ErrorKind::ReadOnlyRevision, "analytical reader accepts read-only statements only"};
}

TessoraDbRuntimeError too_many_cursors(std::uint64_t limit) {
  return {ErrorKind::ContractViolation,
          format_message("analytical reader permits at most {} open cursors", limit)};
}

TessoraDbRuntimeError batch_size_out_of_range(std::uint64_t limit) {
  return {ErrorKind::ContractViolation,
          format_message("analytical batch size must be between 1 and {}", limit)};
}

TessoraDbRuntimeError no_capture_profile() {
  return {ErrorKind::InternalFailure, "analytical reader has no capture profile"};
}

TessoraDbRuntimeError reader_closed() {
  return {ErrorKind::StorageUnavailable, "analytical reader is closed"};
}

// A cursor handle checks for closure before the batch size, so a closed handle asked for 0 rows
// reports this.
TessoraDbRuntimeError cursor_closed() {
  return {ErrorKind::StorageUnavailable, "analytical cursor is closed"};
}

TessoraDbRuntimeError lost_pinned_snapshot() {
  return {ErrorKind::InternalFailure, "analytical reader lost its pinned snapshot"};
}

TessoraDbRuntimeError cursor_ids_exhausted() {
  return {ErrorKind::InternalFailure, "analytical cursor identity space is exhausted"};
}

TessoraDbRuntimeError cursor_id_reused() {
  return {ErrorKind::InternalFailure, "analytical cursor identity was reused"};
}

TessoraDbRuntimeError active_cursor_id_reused() {
  return {ErrorKind::InternalFailure, "active analytical cursor identity was reused"};
}

}  // namespace tessoradb::runtime::analytical_errors
