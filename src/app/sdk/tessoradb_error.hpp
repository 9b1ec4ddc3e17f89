#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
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

  bool operator==(const TessoraDBError&) const = default;
};

// Who must act, as carried in `TessoraDBError::error_class`.
inline constexpr std::uint8_t kClassCaller = 0;
inline constexpr std::uint8_t kClassRetryLater = 1;
inline constexpr std::uint8_t kClassDataOrEnvironment = 2;
inline constexpr std::uint8_t kClassInternal = 3;

// Displaying an error shows its message alone: code, hint and class are for
// programs, which read the fields.
std::ostream& operator<<(std::ostream& out, const TessoraDBError& error);

// Keeps `primary` as the outcome and records that the clean-up `step` that
// followed it failed too: the message gains " ({step} also failed: {cleanup
// message})"; code, hint and class stay the primary's.
void attach_cleanup_failure(TessoraDBError& primary, std::string_view step,
                            const TessoraDBError& cleanup);

// What every SDK operation that can fail returns.
template <typename T>
using Result = std::expected<T, TessoraDBError>;

}  // namespace tessoradb::app
