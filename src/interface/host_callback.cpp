/*
 * Carries data across one host callback in both directions. Views lend runtime bytes to the host,
 * the emission sink copies the bytes the host hands back, and the status and error record become a
 * result. A failed emission is kept in the sink, apart from the status, so both have to be asked
 * for after the callback.
 */
#include "interface/host_callback.hpp"

#include <utility>

#include "interface/error_codes.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"

namespace tessoradb::interface {

using runtime::ErrorDetail;
using runtime::ErrorKind;
using runtime::Result;
using runtime::TessoraDbRuntimeError;

// Call it once per sink: moving from `failure_` leaves the optional engaged, so a second call
// would return a moved-from error.
std::optional<TessoraDbRuntimeError> EmissionSink::take_failure() {
  if (failure_) return std::move(failure_);
  if (copy_failed_) return host_emission_not_stored();
  return std::nullopt;
}

std::int32_t EmissionSink::collect_bytes(void* sink,
                                         const TessoraDbRuntimeBytesV1* value) noexcept {
  constexpr std::int32_t kTaken = 0;
  constexpr std::int32_t kRefused = 18;
  auto* target = static_cast<EmissionSink*>(sink);
  if (target == nullptr || target->failure_ || target->copy_failed_) return kRefused;
  try {
    if (value == nullptr) {
      target->failure_ = null_slice(target->label_);
      return kRefused;
    }
    auto bytes = read_bytes(value->data, value->length, target->label_);
    if (!bytes) {
      target->failure_ = std::move(bytes.error());
      return kRefused;
    }
    target->values_.emplace_back(bytes->begin(), bytes->end());
    return kTaken;
  } catch (...) {
    // Only a flag is set, since building an error here could allocate and throw again, and an
    // exception leaving a `noexcept` function ends the process.
    target->copy_failed_ = true;
    return kRefused;
  }
}

TessoraDbRuntimeHostErrorV1 fresh_host_error() noexcept {
  TessoraDbRuntimeHostErrorV1 record{};
  record.size = sizeof(TessoraDbRuntimeHostErrorV1);
  record.version = 1;
  return record;
}

Result<void> host_result(std::int32_t status, const TessoraDbRuntimeHostErrorV1& record,
                         const HostResultTexts& texts) {
  if (record.size != sizeof(TessoraDbRuntimeHostErrorV1)) {
    return std::unexpected(contract(std::string(texts.wrong_size)));
  }
  if (record.version != 1) return std::unexpected(contract(std::string(texts.wrong_version)));
  if (status == kRuntimeCodeSuccess) return {};
  const auto kind = kind_from_host_code(status);
  if (!kind) return std::unexpected(contract(std::string(texts.unknown_code)));
  auto message = read_utf8(record.message_data, record.message_length, texts.message_label);
  if (!message) return std::unexpected(std::move(message.error()));
  if (message->empty()) {
    *message = runtime::format_message(texts.empty_message, runtime::code(*kind));
  }
  // Status 20 with the pair 5 and 261 becomes an SQLite error that carries both numbers. For other
  // kinds the pair is ignored.
  if (*kind == ErrorKind::Sqlite) {
    return std::unexpected(TessoraDbRuntimeError(
        *kind, std::move(*message),
        ErrorDetail{ErrorDetail::Sqlite{record.sqlite_primary_code, record.sqlite_extended_code}}));
  }
  return std::unexpected(TessoraDbRuntimeError(*kind, std::move(*message)));
}

namespace {
// What an empty view points at: readable, never read.
constexpr std::uint8_t kNothing = 0;
}  // namespace

TessoraDbRuntimeBytesV1 view_of(std::span<const std::uint8_t> bytes) noexcept {
  // An empty span may have a null `data()`, so the address of `kNothing` is used instead.
  if (bytes.empty()) return {&kNothing, 0};
  return {bytes.data(), bytes.size()};
}

TessoraDbRuntimeBytesV1 view_of(std::string_view text) noexcept {
  // The length counts bytes, not characters: "é" in UTF-8 gives 2.
  if (text.empty()) return {&kNothing, 0};
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tessoradb::interface
