// The frame every working export of the application interface follows. In
// order: the error record is emptied first (whatever it held is not
// released); the body runs inside a guard that no exception leaves; the body
// checks and empties its outputs before it reads any input, then reads text
// and records, looks its handles up and does its work through the SDK. A
// failure is written into the record as three runtime-owned buffers and
// answered with 1; success answers 0 and leaves the record empty. An
// exception that escapes the body is reported as an internal failure, and a
// lock it unwound through stays poisoned for the rest of the process.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// {96, 1, zeros}.
inline constexpr TessoraDbErrorV1 kEmptyErrorRecord{96, 1, 0, 0, 0, {}, {}, {}};

// Writes the empty record over a non-null pointer.
void write_empty_error(TessoraDbErrorV1* record) noexcept;

// Fills a non-null record from `error`: code, message and hint each as a new
// runtime-owned buffer (an empty text, or one that cannot be registered,
// gives the empty buffer), and the class plus one. Null: nothing.
void write_error(TessoraDbErrorV1* record, const TessoraDBError& error) noexcept;

// Releases a buffer the way the release exports do: whether the release
// failed (a live token that could not be given back, or token 0 with data
// or a length). The structure is zeroed either way.
bool release_buffer_failed(TessoraDbBufferV1& buffer) noexcept;

// A text input, borrowed for the call: length 0 is the empty text whatever
// the pointer; null data with a length, or bytes that are not UTF-8, are
// refused under `name`.
Result<std::string_view> slice_text(TessoraDbSliceV1 slice, std::string_view name);
Result<std::string_view> slice_text(const void* data, std::uint64_t length, std::string_view name);

// The refusal of the close exports on a thread inside a storage callback.
Result<void> refuse_inside_storage_callback();

// A scalar, handle or slice output: refused with `if_null` when null,
// otherwise set to its empty value.
template <class T>
Result<T*> take_output(T* output, TessoraDBError (*if_null)()) {
  if (output == nullptr) return std::unexpected(if_null());
  *output = T{};
  return output;
}

// Runs one export; `body` returns Result<void>. See the file comment.
template <class Body>
std::int32_t run_export(TessoraDbErrorV1* record, Body&& body) noexcept {
  write_empty_error(record);
  try {
    Result<void> done = std::forward<Body>(body)();
    if (done) return 0;
    write_error(record, done.error());
    return 1;
  } catch (...) {
    // The payload is dropped; only the fact crosses the boundary.
  }
  try {
    write_error(record, panic_crossed_boundary());
  } catch (...) {
    // Not even the text could be made: the class alone.
    if (record != nullptr) record->error_class = 4;
  }
  return 1;
}

// A close export: the storage-callback refusal, then `body`.
template <class Body>
std::int32_t run_close_export(TessoraDbErrorV1* record, Body&& body) noexcept {
  return run_export(record, [&]() -> Result<void> {
    if (auto refused = refuse_inside_storage_callback(); !refused) return refused;
    return std::forward<Body>(body)();
  });
}

}  // namespace tessoradb::app::abi
