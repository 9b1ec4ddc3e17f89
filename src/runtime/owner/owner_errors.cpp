/*
 * Builds each owner error afresh from a kind and a text; the texts are fixed except where the
 * system's or the caller's own words are passed in.
 */
#include "runtime/owner/owner_errors.hpp"

#include <utility>

namespace tessoradb::runtime::owner {

TessoraDbRuntimeError closed() {
  return {ErrorKind::StorageUnavailable, "local owner is closed"};
}

// Unlike a refusal with `closed()`, which has the same kind, this leaves open whether the
// operation ran: an unguarded one may have thrown partway.
TessoraDbRuntimeError stopped_before_reply() {
  return {ErrorKind::StorageUnavailable,
          "local owner stopped before completing the submitted operation"};
}

TessoraDbRuntimeError recursive_entry() {
  return {ErrorKind::ContractViolation, "recursive local-owner entry is refused"};
}

TessoraDbRuntimeError maintenance_off_owner() {
  return {ErrorKind::ContractViolation, "internal maintenance submission requires the local owner"};
}

TessoraDbRuntimeError cannot_join_itself() {
  return {ErrorKind::ContractViolation, "local owner cannot join itself"};
}

TessoraDbRuntimeError operation_panicked() {
  return {ErrorKind::InternalFailure, "local owner operation panicked"};
}

// Takes precedence over the close job's own result, since `finish_shutdown` checks for a fault
// after the join.
TessoraDbRuntimeError terminated_after_panic() {
  return {ErrorKind::InternalFailure, "local owner terminated after an internal panic"};
}

TessoraDbRuntimeError stopped_during_construction() {
  return {ErrorKind::InternalFailure, "local owner stopped during construction"};
}

TessoraDbRuntimeError could_not_start(std::string_view system_text) {
  return {ErrorKind::StorageUnavailable,
          format_message("local owner could not start: {}", system_text)};
}

TessoraDbRuntimeError contract(std::string message) {
  return {ErrorKind::ContractViolation, std::move(message)};
}

}  // namespace tessoradb::runtime::owner
