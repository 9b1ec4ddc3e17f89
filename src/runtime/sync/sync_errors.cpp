/*
 * Builds errors and message texts for sync conditions in one place, so that callers reporting the
 * same condition use the same kind and wording. The functions only construct values; the caller
 * decides how to return them, as the replay guards do by wrapping one in std::unexpected.
 */
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime::sync {

TessoraDbRuntimeError write_concurrency_out_of_range(std::uint64_t maximum) {
  return {ErrorKind::ContractViolation,
          format_message("immutable write concurrency must be between 1 and {}", maximum)};
}

TessoraDbRuntimeError watermark_not_above_target() {
  return {ErrorKind::ContractViolation, "retention high watermark must exceed its target"};
}

TessoraDbRuntimeError upload_policy_poisoned() {
  return {ErrorKind::Unavailable, "upload policy lock is poisoned"};
}

TessoraDbRuntimeError foreign_remote_identity() {
  return {ErrorKind::ContractViolation, "exchange context belongs to another remote identity"};
}

TessoraDbRuntimeError rotation_to_same_key() {
  return {ErrorKind::ContractViolation, "new encryption key must differ from the source key"};
}

// Also the message of bucket_lost_base, so a change to this text changes that error too.
std::string bucket_lost_base_reason(const Digest& base) {
  return format_message("remote bucket no longer holds base revision {}", base.text());
}

TessoraDbRuntimeError bucket_lost_base(const Digest& base) {
  return {ErrorKind::Missing, bucket_lost_base_reason(base)};
}

// Returned by the admission guards when a replaying state has no queue head, and by the replay
// runner when the queue is empty but a rebase state remains.
TessoraDbRuntimeError replay_queue_empty() {
  return {ErrorKind::Integrity, "active replay has no queued transaction"};
}

// The replay runner returns this in place of the parser's own error when the queue head's id does
// not parse.
TessoraDbRuntimeError replay_transaction_invalid() {
  return {ErrorKind::Integrity, "replay transaction ID is invalid"};
}

TessoraDbRuntimeError winner_already_staged() {
  return {ErrorKind::ContractViolation, "another remote winner is already staged"};
}

TessoraDbRuntimeError local_piece_missing(const Digest& digest) {
  return {ErrorKind::Integrity, format_message("immutable local piece is missing: {}", digest)};
}


TessoraDbRuntimeError keep_last_not_positive() {
  return {ErrorKind::ContractViolation, "keep_last must be positive"};
}

}  // namespace tessoradb::runtime::sync
