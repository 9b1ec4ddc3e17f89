/*
 * Looks up the names of error codes and builds and formats `Error` values. Both name lookups end
 * in one table, in which an empty entry means that the code has no name.
 */
#include "app/integrator/client_error.hpp"

#include <array>
#include <utility>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator {

namespace {

// Indexed by code; code 22 is not assigned.
constexpr std::array<std::string_view, 26> kCodeNames{
    "",
    "internal_failure",
    "missing",
    "storage_full",
    "storage_unavailable",
    "integrity_error",
    "conflict",
    "unavailable",
    "format_version_unsupported",
    "key_required",
    "wrong_key_or_corrupt",
    "remote_read_required",
    "read_only_revision",
    "history_retired",
    "sync_deferred",
    "write_capacity_exceeded",
    "budget_refused",
    "identity_refused",
    "contract_violation",
    "identity_collision",
    "sqlite_error",
    "execution_engine_error",
    "",
    "storage_unsupported",
    "bucket_not_found",
    "invalid_argument",
};

}  // namespace

std::optional<std::string_view> error_code_name(std::uint32_t code) noexcept {
  // The size test comes first because the code indexes the table: 26 lies past its end, while 0
  // and 22 find an empty entry, and all three give none.
  if (code >= kCodeNames.size() || kCodeNames[code].empty()) return std::nullopt;
  return kCodeNames[code];
}

std::optional<std::string_view> Error::code_name() const noexcept {
  // Tested before the cast, which would turn -1 into 4294967295.
  if (code < 0) return std::nullopt;
  return error_code_name(static_cast<std::uint32_t>(code));
}

std::string Error::display() const {
  return runtime::format_message("{} (tessoradb Runtime code {})", message, code);
}

Error contract(std::string message) {
  return Error{std::move(message), kContractViolationCode, 0, 0};
}

Error contract(std::string_view message) {
  return contract(std::string(message));
}

// Without this overload a string literal would convert equally well to `std::string` and
// `std::string_view`, and the call would be ambiguous.
Error contract(const char* message) {
  return contract(std::string(message));
}

}  // namespace tessoradb::app::integrator
