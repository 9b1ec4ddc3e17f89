// The frame every runtime-interface export follows, and the helpers its body
// uses to read arguments. In order: the error record is reset to
// {48, 1, zeros} before anything else is read; the body runs inside a
// boundary that no exception leaves (std::bad_alloc included); the body
// checks and zeroes its outputs before it reads any input, then parses
// records and text, looks up handles, takes its guards and runs; its guards
// are released on every path, an unwinding one poisoning the lock it holds.
// A failure returns its kind's code and fills the record; the code is
// returned also when the record is null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "interface/error_codes.hpp"
#include "interface/interface_errors.hpp"
#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// {48, 1, zeros}; null is ignored. Never releases a message already there.
void reset_error_record(TessoraDbRuntimeErrorV1* record) noexcept;

// Fills a non-null record from `error` and returns the error's code: the
// code, the SQLite pair of a SQLite detail (else zeros) and the message in a
// new runtime buffer. When that buffer cannot be made the record still gets
// its code and pair, with an empty message.
std::int32_t write_error(TessoraDbRuntimeErrorV1* record,
                         const runtime::TessoraDbRuntimeError& error) noexcept;

// The reverse of the code table: 18 gives contract_violation; a code that
// is not in the table gives none.
std::optional<runtime::ErrorKind> platform_error_kind(std::int32_t code) noexcept;

// A text argument, copied: length 0 is the empty text whatever the pointer;
// a null pointer with a length, or bytes that are not UTF-8, are refused
// with messages naming `name`.
runtime::Result<std::string> read_utf8(const void* data, std::uint64_t length,
                                       std::string_view name);
// The same checks, the text borrowed for the call.
runtime::Result<std::string_view> read_utf8_view(const void* data, std::uint64_t length,
                                                 std::string_view name);
// A byte argument, borrowed for the call: the null rule of read_utf8.
runtime::Result<std::span<const std::uint8_t>> read_bytes(const void* data, std::uint64_t length,
                                                          std::string_view name);

// A required output pointer; `name` as `null_output` takes it.
template <class T>
runtime::Result<T*> require_output(T* output, std::string_view name) {
  if (output == nullptr) return std::unexpected(null_output(name));
  return output;
}

// Checks an output record's size field; `name` as `wrong_output_size`
// takes it.
runtime::Result<void> require_output_size(std::uint32_t size, std::uint32_t expected,
                                          std::string_view name);

// Runs one export: `body` returns Result<void>. See the file comment.
template <class Body>
std::int32_t run_export(TessoraDbRuntimeErrorV1* record, Body&& body) noexcept {
  reset_error_record(record);
  try {
    runtime::Result<void> done = std::forward<Body>(body)();
    if (done) return kRuntimeCodeSuccess;
    return write_error(record, done.error());
  } catch (...) {
  }
  try {
    return write_error(record, panic_crossed_boundary());
  } catch (...) {
    // Not even the panic's text could be made: the code alone.
    if (record != nullptr) record->code = 1;
    return 1;
  }
}

}  // namespace tessoradb::interface
