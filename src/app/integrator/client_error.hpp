#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::app::integrator {

// The runtime-interface code of a contract violation: what every failure the
// client detects itself carries.
inline constexpr std::int32_t kContractViolationCode = 18;

// The runtime-interface code of a write refused by a session pinned to one
// revision.
inline constexpr std::int32_t kReadOnlyRevisionCode = 12;

// The one error of the runtime-interface client: what a runtime-interface call
// reported (its code and the SQLite codes it carried), or a failure the client
// detected itself, which is always a contract violation with no SQLite codes.
struct Error {
  std::string message;
  std::int32_t code = 0;
  std::int32_t sqlite_primary_code = 0;
  std::int32_t sqlite_extended_code = 0;

  // The name of `code`, or none for a code the interface does not define.
  std::optional<std::string_view> code_name() const noexcept;
  // "{message} (tessoradb Runtime code {code})".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// What every client method that can fail returns.
template <typename T>
using Result = std::expected<T, Error>;

// The name of a runtime-interface error code (1 to 21, 23 to 25), or none.
std::optional<std::string_view> error_code_name(std::uint32_t code) noexcept;

// A failure the client detected itself: code 18, SQLite codes 0.
Error contract(std::string message);
Error contract(std::string_view message);
Error contract(const char* message);

}  // namespace tessoradb::app::integrator
