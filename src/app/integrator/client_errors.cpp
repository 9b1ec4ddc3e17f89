/*
 * Words the failures that the client detects itself. Each function hands its text to `contract`,
 * which sets the code, so a caller picks the function and, where there is one, the noun or number
 * to put into the text. Nothing here keeps state or decides whether a failure occurred.
 */
#include "app/integrator/client_errors.hpp"

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator {

using runtime::format_message;

Error invalid_owned_buffer() {
  return contract("tessoradb Runtime returned an invalid owned buffer");
}

// `checked` borrows only the message from this error and keeps the code and SQLite codes it read
// from the record.
Error operation_failed(std::int32_t status) {
  return contract(format_message("tessoradb Runtime operation failed with code {}", status));
}

Error layout_mismatch(std::string_view record, std::uint64_t client_size,
                      std::uint32_t native_size) {
  return contract(format_message("tessoradb Runtime {} layout mismatch: client {}, native {}",
                                 record, client_size, native_size));
}

Error handle_closed(std::string_view object) {
  return contract(format_message("tessoradb Runtime {} is closed", object));
}

Error zero_handle(std::string_view what) {
  return contract(format_message("tessoradb Runtime returned a zero {}", what));
}

Error invalid_flag(std::string_view what) {
  return contract(format_message("tessoradb Runtime returned an invalid {} flag", what));
}

// No noun is added here, unlike in `invalid_flag`, so `what` must be complete: "session status"
// gives "an invalid session status".
Error invalid_state(std::string_view what) {
  return contract(format_message("tessoradb Runtime returned an invalid {}", what));
}

Error invalid_transaction_state() {
  return contract("invalid transaction-state flag");
}

Error non_utf8_text(std::string_view what) {
  return contract(format_message("tessoradb Runtime returned a non-UTF-8 {}", what));
}

Error absent_nonzero(std::string_view label) {
  return contract(format_message("tessoradb Runtime returned an absent nonzero {}", label));
}

Error not_utf8(std::string_view label) {
  return contract(format_message("{} is not UTF-8", label));
}

Error too_many_bindings() {
  return contract("too many SQLite bindings");
}

Error binding_key_too_long() {
  return contract("named SQLite binding key is too long");
}

// Also the answer to a column, row or value count larger than the bytes left could hold.
Error rows_truncated() {
  return contract("encoded SQLite rows are truncated");
}

// Reported once four bytes are there to compare; shorter input counts as truncated.
Error rows_invalid_magic() {
  return contract("encoded SQLite rows have invalid magic");
}

Error rows_trailing_bytes() {
  return contract("encoded SQLite rows have trailing bytes");
}

Error boolean_invalid() {
  return contract("encoded SQLite boolean is invalid");
}

Error unknown_value_type() {
  return contract("encoded SQLite row has an unknown type");
}

Error path_not_utf8(std::string_view label) {
  return contract(format_message("{} must be valid UTF-8", label));
}

}  // namespace tessoradb::app::integrator
