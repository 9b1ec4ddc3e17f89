/*
 * Converts values crossing the callback boundary between the runtime and client-implemented
 * storage. Incoming pointer and length pairs are checked and copied, so the results no longer
 * depend on the runtime's memory, and a commit's operation records are built from those same
 * copies. Outgoing bytes are lent to the emit callback, and outgoing errors are reduced to codes
 * the runtime accepts.
 */
#include "app/integrator/host_storage_values.hpp"

#include <utility>

#include "app/integrator/client_errors.hpp"
#include "app/integrator/storage_bridge_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

namespace {

constexpr std::string_view kOperationNameLabel = "local operation name";
constexpr std::string_view kOperationDataLabel = "local operation data";

// The accepted codes have a gap: 22 is treated as unknown, as are 0, negative codes and everything
// from 25 up.
bool is_host_code(std::int32_t code) {
  return (code >= 1 && code <= 21) || code == 23 || code == 24;
}

}  // namespace

Result<std::int32_t> emit_value(TessoraDbRuntimeEmitV1 emit, void* sink,
                                std::span<const std::uint8_t> bytes) {
  if (emit == nullptr) return std::unexpected(storage_bridge_errors::emit_callback_null());
  // The view lives on this stack frame and borrows the bytes, so this function guarantees both
  // only until the callback returns. A nonzero status still comes back as a value; the error side
  // is used only for a null callback.
  const TessoraDbRuntimeBytesV1 view{bytes.empty() ? nullptr : bytes.data(), bytes.size()};
  return emit(sink, &view);
}

Result<std::vector<std::uint8_t>> host_bytes(const void* data, std::uint64_t length,
                                             std::string_view label) {
  if (length == 0) return std::vector<std::uint8_t>();
  if (data == nullptr) return std::unexpected(storage_bridge_errors::null_data_pointer(label));
  const auto* first = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(first, first + length);
}

Result<std::string> host_text(const void* data, std::uint64_t length, std::string_view label) {
  if (length == 0) return std::string();
  if (data == nullptr) return std::unexpected(storage_bridge_errors::null_data_pointer(label));
  std::string text(static_cast<const char*>(data), static_cast<std::size_t>(length));
  // The check runs on the copy, so the text that was validated is the text returned.
  if (!runtime::is_valid_utf8(text)) return std::unexpected(not_utf8(label));
  return text;
}

Error callback_panic(std::string_view label) {
  return storage_bridge_errors::callback_panicked(label);
}

Error sanitized_error(Error error) {
  if (is_host_code(error.code)) return error;
  // The replacement takes nothing from the given error, so its message is dropped along with its
  // code.
  return storage_bridge_errors::unknown_error_code();
}

Result<std::vector<LocalOperation>> local_operations(
    const TessoraDbRuntimeLocalOperationV1* operations, std::uint64_t count) {
  std::vector<LocalOperation> decoded;
  // Testing the count first makes a null pointer with count 0 a valid empty commit.
  if (count == 0) return decoded;
  if (operations == nullptr) return std::unexpected(storage_bridge_errors::local_operations_null());
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& record = operations[i];
    if (record.reserved != 0) {
      return std::unexpected(storage_bridge_errors::local_operation_reserved_nonzero());
    }
    // Name and data are decoded before the kind is looked at, so a record with both a bad name and
    // an unknown kind is reported for its name.
    auto name = host_text(record.name_data, record.name_length, kOperationNameLabel);
    if (!name) return std::unexpected(std::move(name.error()));
    auto data = host_bytes(record.value_data, record.value_length, kOperationDataLabel);
    if (!data) return std::unexpected(std::move(data.error()));
    LocalOperation operation{LocalOperation::Kind::Put, std::move(*name), std::move(*data)};
    // The switch works on the raw number, so only 1 and 2 are ever cast to the enum. Kind 3 must
    // come without data, and 0 or 4 ends the reading with an error, discarding the operations
    // decoded so far.
    switch (record.kind) {
      case static_cast<std::uint32_t>(LocalOperation::Kind::Put):
      case static_cast<std::uint32_t>(LocalOperation::Kind::Append):
        operation.kind = static_cast<LocalOperation::Kind>(record.kind);
        break;
      case static_cast<std::uint32_t>(LocalOperation::Kind::Delete):
        if (!operation.data.empty()) {
          return std::unexpected(storage_bridge_errors::local_delete_with_data());
        }
        operation.kind = LocalOperation::Kind::Delete;
        break;
      default: return std::unexpected(storage_bridge_errors::local_operation_kind_unknown());
    }
    decoded.push_back(std::move(operation));
  }
  return decoded;
}

}  // namespace tessoradb::app::integrator
