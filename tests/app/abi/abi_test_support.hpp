// What the application interface's tests share: reading an error record
// back and releasing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {

inline std::string buffer_text(const TessoraDbBufferV1& buffer) {
  if (buffer.length == 0) return {};
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The error a record holds, read and then released.
struct ReportedError {
  std::uint32_t error_class = 0;
  std::string code;
  std::string message;
  std::string hint;
};

inline ReportedError take_reported(TessoraDbErrorV1& record) {
  ReportedError reported{record.error_class, buffer_text(record.code), buffer_text(record.message),
                         buffer_text(record.hint)};
  tessoradb_error_release_v1(&record);
  return reported;
}

}  // namespace tessoradb::app::abi_test
