#include "app/abi/export_frame.hpp"

#include <cstring>

#include "interface/lib/buffers.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::abi {

namespace {

// A registered copy of `text`; the empty buffer when the text is empty or
// cannot be registered (the registration's own failure is dropped: an error
// record never reports a failure of its own writing).
TessoraDbBufferV1 text_buffer(std::string_view text) noexcept {
  try {
    auto buffer = interface::allocate_text_buffer(text);
    if (buffer) return TessoraDbBufferV1{buffer->token, buffer->data, buffer->length};
  } catch (...) {
    // Out of memory for the copy: the field stays empty.
  }
  return TessoraDbBufferV1{0, nullptr, 0};
}

}  // namespace

void write_empty_error(TessoraDbErrorV1* record) noexcept {
  if (record != nullptr) *record = kEmptyErrorRecord;
}

void write_error(TessoraDbErrorV1* record, const TessoraDBError& error) noexcept {
  if (record == nullptr) return;
  TessoraDbErrorV1 filled = kEmptyErrorRecord;
  filled.code = text_buffer(error.code);
  filled.message = text_buffer(error.message);
  filled.hint = text_buffer(error.hint);
  filled.error_class = static_cast<std::uint32_t>(error.error_class) + 1;
  *record = filled;
}

bool release_buffer_failed(TessoraDbBufferV1& buffer) noexcept {
  bool failed = false;
  if (buffer.token != 0) {
    failed = tessoradb_runtime_buffer_release_v1(buffer.token, nullptr) != 0;
  } else {
    failed = buffer.data != nullptr || buffer.length != 0;
  }
  buffer = TessoraDbBufferV1{0, nullptr, 0};
  return failed;
}

Result<std::string_view> slice_text(const void* data, std::uint64_t length, std::string_view name) {
  if (length == 0) return std::string_view();
  if (data == nullptr) return std::unexpected(null_slice_data(name));
  std::string_view text(static_cast<const char*>(data), static_cast<std::size_t>(length));
  if (!runtime::is_valid_utf8(text)) return std::unexpected(not_utf8(name));
  return text;
}

Result<std::string_view> slice_text(TessoraDbSliceV1 slice, std::string_view name) {
  return slice_text(slice.data, slice.length, name);
}

Result<void> refuse_inside_storage_callback() {
  if (interface::storage_callback_active()) {
    return std::unexpected(close_inside_storage_callback());
  }
  return {};
}

}  // namespace tessoradb::app::abi
