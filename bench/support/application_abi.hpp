// What every benchmark of the application interface needs to call it as a
// host does: a slice over a text, and a failed call turned into an exception
// that ends the benchmark with the library's own message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessoradb/tessoradb.h"

namespace tessoradb::bench {

inline TessoraDbSliceV1 slice(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Releases the error record of a failed call.
inline void check(std::int32_t code, TessoraDbErrorV1& error, const char* what) {
  if (code == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_error_release_v1(&error);
  throw std::runtime_error(std::string(what) + ": " + message);
}

}  // namespace tessoradb::bench
