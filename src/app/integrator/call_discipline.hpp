// What every client method does around its runtime-interface call: a fresh
// error record, the call's status turned into an `Error`, runtime buffers
// copied and released exactly once, returned flags, states and handles read
// strictly, and closed handles refused before the runtime is called.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/integrator/client_error.hpp"
#include "app/integrator/layout_contract.hpp"
#include "app/integrator/runtime_api.hpp"
#include "runtime/domain/bytes.hpp"

namespace tessoradb::app::integrator {

using Bytes = runtime::Bytes;

// A fresh error record: size 48, version 1, everything else zero.
TessoraDbRuntimeErrorV1 native_error() noexcept;

// Success for status 0 (the record is not read). Otherwise the `Error` the
// record describes: its message (invalid UTF-8 replaced by U+FFFD), its code
// or else the status, its SQLite codes; the message buffer is released once,
// whatever it held.
Result<void> checked(const RuntimeApi& api, std::int32_t status,
                     const TessoraDbRuntimeErrorV1& error);

// A copy of the buffer's bytes, then the buffer released (token 0 is never
// released). A failed release replaces the result with its own error, so
// nothing the client keeps points into runtime memory and nothing leaks.
Result<Bytes> take_buffer(const RuntimeApi& api, const TessoraDbRuntimeBufferV1& buffer);

// Releases the runtime-owned buffer `token` (0 is never released): the
// release's failure, as `checked` reads it.
Result<void> release_owned_buffer(const RuntimeApi& api, std::uint64_t token);

// Calls `function` with `arguments` and a fresh error record appended, and
// passes the outcome through `checked`.
template <typename... Parameters, typename... Arguments>
Result<void> checked_call(const RuntimeApi& api, std::int32_t (*function)(Parameters...),
                          Arguments&&... arguments) {
  TessoraDbRuntimeErrorV1 error = native_error();
  const std::int32_t status = function(std::forward<Arguments>(arguments)..., &error);
  return checked(api, status, error);
}

// A versioned output record (size set, version 1, the rest zero) filled by
// `function(arguments..., &record, sizeof record)` through `checked_call`.
template <typename Record, typename... Parameters, typename... Arguments>
Result<Record> checked_record_call(const RuntimeApi& api, std::int32_t (*function)(Parameters...),
                                   Arguments&&... arguments) {
  Record record{};
  record.size = sizeof record;
  record.version = 1;
  auto called = checked_call(api, function, std::forward<Arguments>(arguments)..., &record,
                             static_cast<std::uint32_t>(sizeof record));
  if (!called) return std::unexpected(std::move(called.error()));
  return record;
}

// A byte view for one call; empty input is a null pointer with length 0.
TessoraDbRuntimeBytesV1 byte_view(std::span<const std::uint8_t> bytes) noexcept;
TessoraDbRuntimeBytesV1 byte_view(std::string_view text) noexcept;

// Refuses a client object whose handle is 0 as closed, naming the kind of
// `object` (a session, a connection, an exchange, ...).
Result<void> require_open(std::uint64_t handle, std::string_view object);

// A handle an open or connect call returned, refused when 0 as a contract
// violation of the runtime that names `what` it was (a session handle, ...).
Result<std::uint64_t> returned_handle(std::uint64_t handle, std::string_view what);

// A returned flag: exactly 0 or 1, else refused naming `what` ("last-insert",
// "statement-readonly", "pragma", ...).
Result<bool> strict_flag(std::uint32_t value, std::string_view what);
// The few flags the runtime may set to any nonzero value for true.
constexpr bool loose_flag(std::uint32_t value) noexcept {
  return value != 0;
}
// The transaction state: 1 inside a transaction, 0 outside.
Result<bool> transaction_state(std::uint32_t value);
// A returned state that must lie in [first, last], else refused naming `what`
// ("session status", "prefetch background state", ...).
Result<std::uint32_t> strict_state(std::uint32_t value, std::uint32_t first, std::uint32_t last,
                                   std::string_view what);
// Returned bytes that must be UTF-8 text, else refused naming `what`.
Result<std::string> returned_text(const Bytes& bytes, std::string_view what);

}  // namespace tessoradb::app::integrator
