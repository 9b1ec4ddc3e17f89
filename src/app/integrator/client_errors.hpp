// The failures the runtime-interface client detects itself, made in one place
// so that every method reports them with the same text. Each is a contract
// violation (code 18, SQLite codes 0).
#pragma once

#include <cstdint>
#include <string_view>

#include "app/integrator/client_error.hpp"

namespace tessoradb::app::integrator {

// --- The call discipline

// A runtime buffer with a length but no bytes.
Error invalid_owned_buffer();
// A failed call whose error record carried no message; `status` is the call's.
Error operation_failed(std::int32_t status);
// A record whose size the runtime and the client disagree on.
Error layout_mismatch(std::string_view record, std::uint64_t client_size,
                      std::uint32_t native_size);
// A method called on a client object whose handle is 0 (`object`: "session",
// "connection", "exchange", ...).
Error handle_closed(std::string_view object);
// An open or connect call that returned 0 (`what`: "session handle",
// "connection handle", "prepared-rebase token", ...).
Error zero_handle(std::string_view what);
// A returned flag other than 0 and 1 (`what`: "last-insert", "pragma", ...).
Error invalid_flag(std::string_view what);
// A returned state outside its values (`what`: "session status", ...).
Error invalid_state(std::string_view what);
// A transaction state other than 0 and 1.
Error invalid_transaction_state();
// Returned text that is not UTF-8 (`what`: "pragma name", ...).
Error non_utf8_text(std::string_view what);
// An optional value the runtime marked absent but filled (`label`:
// "current revision", "attempt revision", ...).
Error absent_nonzero(std::string_view label);
// Bytes the client decodes itself that are not UTF-8 (`label`: "encoded
// SQLite text", "encoded DuckDB column name", ...).
Error not_utf8(std::string_view label);

// --- Values, bindings and rows

// "SVB1": more bindings, or a longer binding name, than a u32 can count.
Error too_many_bindings();
Error binding_key_too_long();
// "SVR2" bytes the reader refuses.
Error rows_truncated();
Error rows_invalid_magic();
Error rows_trailing_bytes();
Error boolean_invalid();
Error unknown_value_type();
// A path given to an open call that is not UTF-8 (`label`: "session root", ...).
Error path_not_utf8(std::string_view label);

}  // namespace tessoradb::app::integrator
