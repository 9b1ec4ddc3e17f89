// Numeric codes of the runtime interface. They are an explicit table, not the
// kind's ordinal plus one: replay_mismatch shares contract_violation's 18,
// execution_engine_error is 21, 22 is unused and 23 to 25 follow.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

inline constexpr std::int32_t kRuntimeCodeSuccess = 0;

// The code the runtime interface reports for a kind.
std::int32_t runtime_interface_code(runtime::ErrorKind kind) noexcept;

// The kind a host callback's nonzero result code stands for: codes 1 to 21,
// 23 and 24. Anything else (invalid_argument's 25 included) is none, which the
// adapters report as a contract_violation.
std::optional<runtime::ErrorKind> kind_from_host_code(std::int32_t code) noexcept;

}  // namespace tessoradb::interface
