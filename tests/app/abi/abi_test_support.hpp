// What the application interface's tests share: text slices, reading an
// error record back and releasing it, and a bound on calls that could hang.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {

// A slice over `text`'s bytes, valid while `text` is.
inline TessoraDbSliceV1 text_slice(std::string_view text) {
  return TessoraDbSliceV1{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

// Runs `call` on another thread and answers its result; a call still
// running after a minute has hung, and the process cannot recover from that.
template <class Call>
auto within_a_minute(Call call) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the export hung";
    std::_Exit(1);
  }
  return running.get();
}

}  // namespace tessoradb::app::abi_test
