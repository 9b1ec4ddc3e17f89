// What the tests of the SQL exports share: byte views of text, an error
// record that gives its message back when dropped, and the decoding of a
// rows buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/domain/sql.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface::export_calls {

inline TessoraDbRuntimeBytesV1 view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Error {
  TessoraDbRuntimeErrorV1 record{};
  Error() { tessoradb_runtime_error_init_v1(&record); }
  ~Error() { tessoradb_runtime_buffer_release_v1(record.message.token, nullptr); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  std::string message() const {
    return std::string(reinterpret_cast<const char*>(record.message.data), record.message.length);
  }
};

// Decodes and releases a rows buffer.
inline runtime::SqliteRows take_rows(TessoraDbRuntimeBufferV1& buffer) {
  auto rows = runtime::decode_rows(std::span<const std::uint8_t>(buffer.data, buffer.length));
  EXPECT_TRUE(rows.has_value());
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(buffer.token, nullptr), 0);
  buffer = {};
  return rows.value_or(runtime::SqliteRows{});
}

}  // namespace tessoradb::interface::export_calls
