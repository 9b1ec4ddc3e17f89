/*
 * Builds a fresh error value on each call, with a fixed kind; only the concurrency text varies, by
 * the limit passed in.
 */
#include "runtime/remote/remote_errors.hpp"

namespace tessoradb::runtime::remote {

TessoraDbRuntimeError head_cleaning() {
  return {ErrorKind::SyncDeferred, "remote head is in a cleaning tenure"};
}

TessoraDbRuntimeError history_repeats_transaction() {
  return {ErrorKind::Integrity, "retained history repeats a transaction ID"};
}

TessoraDbRuntimeError ancestry_cycle() {
  return {ErrorKind::Integrity, "retained revision ancestry contains a cycle"};
}

TessoraDbRuntimeError floor_not_ancestor() {
  return {ErrorKind::Integrity, "remote floor is not an ancestor of head"};
}

// Internal rather than integrity, because a short answer says nothing about the stored objects
// themselves.
TessoraDbRuntimeError batch_omitted_result() {
  return {ErrorKind::InternalFailure, "immutable batch reader omitted a prepared result"};
}

// The text gives the allowed range but not the refused value: a maximum of 256 ends it with
// "between 1 and 256".
TessoraDbRuntimeError read_concurrency_out_of_range(std::uint64_t maximum) {
  return {ErrorKind::ContractViolation,
          format_message("immutable read concurrency must be between 1 and {}", maximum)};
}

}  // namespace tessoradb::runtime::remote
