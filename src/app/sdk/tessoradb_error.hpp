#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessoradb::app {

// The one error that leaves the application SDK: a message for people, a
// stable lower_snake_case code for programs, a one-sentence hint, and the
// class of who must act (0 the caller, 1 retry later, 2 data or environment,
// 3 internal failure). Code and hint are static texts.
struct TessoraDBError {
  std::string message;
  std::string_view code;
  std::string_view hint;
  std::uint8_t error_class = 0;
};

// What every SDK operation that can fail returns.
template <typename T>
using Result = std::expected<T, TessoraDBError>;

}  // namespace tessoradb::app
