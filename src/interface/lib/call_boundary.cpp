/*
 * Handles what crosses between host and runtime: error records going out, and raw pointer and
 * length pairs coming in. The readers are layered, `read_utf8` on `read_utf8_view` on
 * `read_bytes`, so the null rule is decided in one place and the encoding rule in the next.
 */
#include "interface/lib/call_boundary.hpp"

#include <cstring>

#include "interface/lib/buffers.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;

void reset_error_record(TessoraDbRuntimeErrorV1* record) noexcept {
  if (record == nullptr) return;
  // Value-initialised, so every field not set below is zero.
  TessoraDbRuntimeErrorV1 clean{};
  clean.size = sizeof(TessoraDbRuntimeErrorV1);
  clean.version = 1;
  *record = clean;
}

std::int32_t write_error(TessoraDbRuntimeErrorV1* record,
                         const runtime::TessoraDbRuntimeError& error) noexcept {
  const std::int32_t code = runtime_interface_code(error.kind());
  if (record == nullptr) return code;
  TessoraDbRuntimeErrorV1 filled{};
  filled.size = sizeof(TessoraDbRuntimeErrorV1);
  filled.version = 1;
  filled.code = code;
  if (const auto* sqlite = error.detail().get<runtime::ErrorDetail::Sqlite>()) {
    filled.sqlite_primary_code = sqlite->primary_code;
    filled.sqlite_extended_code = sqlite->extended_code;
  }
  // Making the text can throw, and an exception leaving this noexcept function would end the
  // process. A refusal returned by the allocation is passed over in the same way, leaving the
  // message empty.
  try {
    if (auto message = allocate_text_buffer(error.message())) filled.message = *message;
  } catch (...) {
    // The message is lost; the code and the SQLite pair still reach the host.
  }
  *record = filled;
  return code;
}

std::optional<ErrorKind> platform_error_kind(std::int32_t code) noexcept {
  // Answered before the shared table is asked, so this code gives the same kind whatever the table
  // holds.
  if (code == 25) return ErrorKind::InvalidArgument;
  return kind_from_host_code(code);
}

Result<std::string> read_utf8(const void* data, std::uint64_t length, std::string_view name) {
  auto text = read_utf8_view(data, length, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<std::string_view> read_utf8_view(const void* data, std::uint64_t length,
                                        std::string_view name) {
  auto bytes = read_bytes(data, length, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!runtime::is_valid_utf8(*bytes)) return std::unexpected(not_utf8(name));
  // The view points into the caller's own bytes and lasts only as long as they do.
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<std::span<const std::uint8_t>> read_bytes(const void* data, std::uint64_t length,
                                                 std::string_view name) {
  // Length is tested before the pointer: (null, 0) gives an empty span, while (null, 5) goes on to
  // the refusal below.
  if (length == 0) return std::span<const std::uint8_t>();
  if (data == nullptr) return std::unexpected(null_slice(name));
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length);
}

Result<void> require_output_size(std::uint32_t size, std::uint32_t expected,
                                 std::string_view name) {
  // Only an exact match passes; a larger record is refused too.
  if (size != expected) return std::unexpected(wrong_output_size(name));
  return {};
}

}  // namespace tessoradb::interface
