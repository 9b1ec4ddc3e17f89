/*
 * Builds the errors of the interface layer, each from a kind and a fixed text or a pattern
 * completed with a name. `ContractViolation` stands for a call that breaks the rules,
 * `InternalFailure` for trouble on the runtime's own side. The functions only return the error;
 * reporting it is left to the caller.
 */
#include "interface/interface_errors.hpp"

#include <utility>

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::format_message;
using runtime::TessoraDbRuntimeError;

TessoraDbRuntimeError panic_crossed_boundary() {
  return {ErrorKind::InternalFailure, "panic crossed the tessoradb Runtime ABI boundary"};
}

TessoraDbRuntimeError contract(std::string message) {
  return {ErrorKind::ContractViolation, std::move(message)};
}

// The field goes before the validator's own message: field `limit` with message `is zero` gives
// `limit: is zero`.
TessoraDbRuntimeError validation(const runtime::ValidationError& error) {
  return {ErrorKind::ContractViolation, format_message("{}: {}", error.field, error.message())};
}

TessoraDbRuntimeError null_slice(std::string_view name) {
  return {ErrorKind::ContractViolation,
          format_message("{} data is null for a nonempty slice", name)};
}

TessoraDbRuntimeError not_utf8(std::string_view name) {
  return {ErrorKind::ContractViolation, format_message("{} is not UTF-8", name)};
}

// The pattern adds the word "output" itself, so callers pass the bare name: `sync-outcome` gives
// `sync-outcome output is null`.
TessoraDbRuntimeError null_output(std::string_view name) {
  return {ErrorKind::ContractViolation, format_message("{} output is null", name)};
}

TessoraDbRuntimeError wrong_output_size(std::string_view name) {
  return {ErrorKind::ContractViolation,
          format_message("{} output has the wrong structure size", name)};
}

TessoraDbRuntimeError token_space_exhausted(std::string_view kind_word) {
  return {ErrorKind::InternalFailure, format_message("{} token space is exhausted", kind_word)};
}

// Used when the emission sink could set only its flag; the text is built later, outside the
// emission.
TessoraDbRuntimeError host_emission_not_stored() {
  return {ErrorKind::InternalFailure, "host adapter emission could not be stored"};
}

TessoraDbRuntimeError recursive_entry_from_callback() {
  return {ErrorKind::ContractViolation,
          "recursive Runtime Interface entry from a storage callback is refused"};
}

TessoraDbRuntimeError recursive_observation_from_callback() {
  return {ErrorKind::ContractViolation,
          "recursive observation from a storage callback is refused"};
}

TessoraDbRuntimeError recursive_close_from_callback() {
  return {ErrorKind::ContractViolation, "recursive close from a storage callback is refused"};
}

// An internal failure, unlike `session_closed`: using a closed handle is the caller's mistake, a
// poisoned lock is not.
TessoraDbRuntimeError slot_poisoned() {
  return {ErrorKind::InternalFailure, "engine lifecycle lock is poisoned"};
}

TessoraDbRuntimeError session_closed() {
  return {ErrorKind::ContractViolation, "session handle is closed"};
}

TessoraDbRuntimeError no_session_runtime() {
  return {ErrorKind::InternalFailure, "open engine has no session runtime"};
}

TessoraDbRuntimeError connection_lock_poisoned() {
  return {ErrorKind::InternalFailure, "connection lifecycle lock is poisoned"};
}

TessoraDbRuntimeError connection_closed() {
  return {ErrorKind::ContractViolation, "connection handle is closed"};
}

// For a connection that counts as open but lacks its runtime, so it must not be reported as
// closed.
TessoraDbRuntimeError no_connection_runtime() {
  return {ErrorKind::InternalFailure, "open connection has no SQLite runtime"};
}

// The automatic-sync state and its outcome have separate locks, and the two texts tell which one
// was poisoned.
TessoraDbRuntimeError auto_sync_state_poisoned() {
  return {ErrorKind::InternalFailure, "automatic-sync state lock is poisoned"};
}

TessoraDbRuntimeError auto_sync_outcome_poisoned() {
  return {ErrorKind::InternalFailure, "automatic-sync outcome lock is poisoned"};
}

}  // namespace tessoradb::interface
