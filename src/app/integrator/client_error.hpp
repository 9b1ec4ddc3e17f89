#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tessoradb::app::integrator {

// The one error of the runtime-interface client: what a runtime-interface call
// reported (its code and the SQLite codes it carried), or a failure the client
// detected itself, which is always a contract violation with no SQLite codes.
struct Error {
  std::string message;
  std::int32_t code = 0;
  std::int32_t sqlite_primary_code = 0;
  std::int32_t sqlite_extended_code = 0;
};

// What every client method that can fail returns.
template <typename T>
using Result = std::expected<T, Error>;

}  // namespace tessoradb::app::integrator
