/*
 * Turns the raw outcome of runtime calls into `Result` values and checks what the runtime returned
 * before the client uses it. A call starts from the record `native_error` makes, and its status
 * and that record then go to `checked`. Returned data goes through `take_buffer`, whose release is
 * itself a checked call. The other functions hold no state and only test handles, flags, states
 * and text.
 */
#include "app/integrator/call_discipline.hpp"

#include "app/integrator/client_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

TessoraDbRuntimeErrorV1 native_error() noexcept {
  TessoraDbRuntimeErrorV1 error{};
  error.size = sizeof(TessoraDbRuntimeErrorV1);
  error.version = 1;
  return error;
}

Result<void> checked(const RuntimeApi& api, std::int32_t status,
                     const TessoraDbRuntimeErrorV1& error) {
  if (status == 0) return {};
  const TessoraDbRuntimeBufferV1 buffer = error.message;
  std::string message;
  // A length without data must not be dereferenced, so a fixed text stands in for the message; the
  // token is still released below.
  if (buffer.length > 0 && buffer.data == nullptr) {
    message = invalid_owned_buffer().message;
  } else if (buffer.length > 0) {
    message = runtime::lossy_utf8(std::span(buffer.data, buffer.length));
  }
  // Only after the copy; the release's own outcome cannot improve the error.
  if (buffer.token != 0) api.buffer_release(buffer.token, nullptr);
  // The record's own code wins over the status: status 5 with record code 3 gives 3, with record
  // code 0 it gives 5.
  Error failure{std::move(message), error.code != 0 ? error.code : status,
                error.sqlite_primary_code, error.sqlite_extended_code};
  if (failure.message.empty()) failure.message = operation_failed(status).message;
  return std::unexpected(std::move(failure));
}

Result<Bytes> take_buffer(const RuntimeApi& api, const TessoraDbRuntimeBufferV1& buffer) {
  Result<Bytes> taken;
  if (buffer.length > 0 && buffer.data == nullptr) {
    taken = std::unexpected(invalid_owned_buffer());
  } else if (buffer.length > 0) {
    taken = Bytes(buffer.data, buffer.data + buffer.length);
  }
  // Reached for a malformed buffer too, so its token is released as well; if that release fails,
  // its error replaces the invalid-buffer one. A buffer of length 0 gives empty bytes.
  if (auto released = release_owned_buffer(api, buffer.token); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return taken;
}

Result<void> release_owned_buffer(const RuntimeApi& api, std::uint64_t token) {
  if (token == 0) return {};
  TessoraDbRuntimeErrorV1 error = native_error();
  const std::int32_t status = api.buffer_release(token, &error);
  // This cannot recurse: `checked` releases the message buffer directly, with no error record, and
  // not through this function.
  return checked(api, status, error);
}

TessoraDbRuntimeBytesV1 byte_view(std::span<const std::uint8_t> bytes) noexcept {
  // An empty span may still carry a non-null pointer, so it is normalised here; the text overload
  // relies on this too.
  if (bytes.empty()) return TessoraDbRuntimeBytesV1{nullptr, 0};
  return TessoraDbRuntimeBytesV1{bytes.data(), bytes.size()};
}

TessoraDbRuntimeBytesV1 byte_view(std::string_view text) noexcept {
  return byte_view(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> require_open(std::uint64_t handle, std::string_view object) {
  if (handle == 0) return std::unexpected(handle_closed(object));
  return {};
}

Result<std::uint64_t> returned_handle(std::uint64_t handle, std::string_view what) {
  if (handle == 0) return std::unexpected(zero_handle(what));
  return handle;
}

Result<bool> strict_flag(std::uint32_t value, std::string_view what) {
  if (value > 1) return std::unexpected(invalid_flag(what));
  return value == 1;
}

Result<bool> transaction_state(std::uint32_t value) {
  if (value > 1) return std::unexpected(invalid_transaction_state());
  return value == 1;
}

Result<std::uint32_t> strict_state(std::uint32_t value, std::uint32_t first, std::uint32_t last,
                                   std::string_view what) {
  // Both ends belong to the range: with first 1 and last 3, the values 0 and 4 are refused.
  if (value < first || value > last) return std::unexpected(invalid_state(what));
  return value;
}

Result<std::string> returned_text(const Bytes& bytes, std::string_view what) {
  if (!runtime::is_valid_utf8(std::span<const std::uint8_t>(bytes))) {
    return std::unexpected(non_utf8_text(what));
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tessoradb::app::integrator
