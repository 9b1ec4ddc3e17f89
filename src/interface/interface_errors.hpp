// The errors of the runtime interface's call boundary, made in one place so
// every export reports the same kind and text for the same misuse.
#pragma once

#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

// internal_failure: an exception escaped an export's body.
runtime::TessoraDbRuntimeError panic_crossed_boundary();
// contract_violation carrying `message` as given.
runtime::TessoraDbRuntimeError contract(std::string message);
// contract_violation: the field name, a colon and a blank, then the
// validator's message.
runtime::TessoraDbRuntimeError validation(const runtime::ValidationError& error);
// contract_violation: a (pointer, length) argument named `name` has a null
// pointer and a nonzero length.
runtime::TessoraDbRuntimeError null_slice(std::string_view name);
// contract_violation: the text argument named `name` is not UTF-8.
runtime::TessoraDbRuntimeError not_utf8(std::string_view name);
// contract_violation: the output named `name` (such as "open handle") is null.
runtime::TessoraDbRuntimeError null_output(std::string_view name);
// contract_violation: the output record named `name` carries another size.
runtime::TessoraDbRuntimeError wrong_output_size(std::string_view name);
// internal_failure: no token is left for an object of kind `kind_word`.
runtime::TessoraDbRuntimeError token_space_exhausted(std::string_view kind_word);

// internal_failure: a host emitted bytes the runtime had no memory to keep.
runtime::TessoraDbRuntimeError host_emission_not_stored();

// contract_violation: a call from inside a host storage callback would wait
// for a lock its own caller may hold.
runtime::TessoraDbRuntimeError recursive_entry_from_callback();
// contract_violation: a call from inside a host storage callback met a held
// session slot, which it never waits for.
runtime::TessoraDbRuntimeError recursive_observation_from_callback();
// contract_violation: a session, connection or exchange close from inside a
// host storage callback.
runtime::TessoraDbRuntimeError recursive_close_from_callback();

// internal_failure: a session's slot mutex was poisoned by a panicking holder.
runtime::TessoraDbRuntimeError slot_poisoned();
// contract_violation: a call on a session handle that was closed.
runtime::TessoraDbRuntimeError session_closed();
// internal_failure: an open session's slot holds no runtime.
runtime::TessoraDbRuntimeError no_session_runtime();
// internal_failure: a connection's lifecycle mutex was poisoned.
runtime::TessoraDbRuntimeError connection_lock_poisoned();
// contract_violation: a call on a connection handle that was closed.
runtime::TessoraDbRuntimeError connection_closed();
// internal_failure: an open connection holds no runtime.
runtime::TessoraDbRuntimeError no_connection_runtime();

// internal_failure: a session's automatic-sync state lock, or its
// last-outcome lock, was poisoned.
runtime::TessoraDbRuntimeError auto_sync_state_poisoned();
runtime::TessoraDbRuntimeError auto_sync_outcome_poisoned();

}  // namespace tessoradb::interface
