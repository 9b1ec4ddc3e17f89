/*
 * Gives error kinds their fixed names and builds the runtime errors that carry a structured
 * detail. One table indexed by ordinal serves both directions: kind to text, and a raw ordinal
 * back to a kind. The factories put the same facts into the message, for people, and into the
 * detail, for code that inspects the error. The debug forms assemble a one-line rendering, passing
 * free text through append_quoted.
 */
#include "runtime/domain/error.hpp"

#include <array>

namespace tessoradb::runtime {
namespace {

// An empty code marks an ordinal without a kind; error_kind_from_ordinal relies on that.
struct KindNames {
  std::string_view code;
  std::string_view variant;
};

// Indexed by ordinal; the empty entry is the reserved ordinal 22.
constexpr std::array<KindNames, 26> kKindNames{{
    {"internal_failure", "InternalFailure"},
    {"missing", "Missing"},
    {"storage_full", "StorageFull"},
    {"storage_unavailable", "StorageUnavailable"},
    {"integrity_error", "Integrity"},
    {"conflict", "Conflict"},
    {"unavailable", "Unavailable"},
    {"format_version_unsupported", "FormatVersionUnsupported"},
    {"key_required", "KeyRequired"},
    {"wrong_key_or_corrupt", "WrongKeyOrCorrupt"},
    {"remote_read_required", "RemoteReadRequired"},
    {"read_only_revision", "ReadOnlyRevision"},
    {"history_retired", "HistoryRetired"},
    {"sync_deferred", "SyncDeferred"},
    {"write_capacity_exceeded", "WriteCapacityExceeded"},
    {"budget_refused", "BudgetRefused"},
    {"identity_refused", "IdentityRefused"},
    {"contract_violation", "ContractViolation"},
    {"identity_collision", "IdentityCollision"},
    {"sqlite_error", "Sqlite"},
    {"replay_mismatch", "ReplayMismatch"},
    {"execution_engine_error", "ExecutionEngine"},
    {"", ""},
    {"storage_unsupported", "StorageUnsupported"},
    {"bucket_not_found", "BucketNotFound"},
    {"invalid_argument", "InvalidArgument"},
}};

// std::visit needs an overload for each alternative of the variant, so adding a detail type
// without one here fails to compile.
std::string detail_debug(const ErrorDetail& detail) {
  struct Visitor {
    std::string operator()(const ErrorDetail::None&) const { return "None"; }
    std::string operator()(const ErrorDetail::RemoteRead& d) const {
      std::string out = "RemoteRead { index: " + std::to_string(d.index) + ", digest: ";
      append_quoted(out, d.digest);
      return out + " }";
    }
    std::string operator()(const ErrorDetail::IdentityMismatch& d) const {
      std::string out = "IdentityMismatch { field: ";
      append_quoted(out, d.field);
      out += ", expected: ";
      append_quoted(out, d.expected);
      out += ", actual: ";
      append_quoted(out, d.actual);
      return out + " }";
    }
    std::string operator()(const ErrorDetail::Identifier& d) const {
      std::string out = "Identifier(";
      append_quoted(out, d.identifier);
      return out + ")";
    }
    std::string operator()(const ErrorDetail::Sqlite& d) const {
      return "Sqlite { primary_code: " + std::to_string(d.primary_code) +
             ", extended_code: " + std::to_string(d.extended_code) + " }";
    }
  };
  return std::visit(Visitor{}, detail.value);
}

}  // namespace

std::string_view code(ErrorKind kind) noexcept {
  // The index is not checked, so the kind must be a declared enumerator. Raw numbers go through
  // error_kind_from_ordinal first, and a new kind needs its row at the position of its ordinal.
  return kKindNames[static_cast<std::size_t>(kind)].code;
}

std::string_view variant_name(ErrorKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)].variant;
}

std::optional<ErrorKind> error_kind_from_ordinal(std::uint8_t ordinal) noexcept {
  // The size test must come first, since it guards the table read. 26 stops there, 22 is in range
  // but has an empty code, and 23 yields StorageUnsupported.
  if (ordinal >= kKindNames.size() || kKindNames[ordinal].code.empty()) return std::nullopt;
  return static_cast<ErrorKind>(ordinal);
}

TessoraDbRuntimeError TessoraDbRuntimeError::identity_refused(std::string_view field,
                                                              std::string_view expected,
                                                              std::string_view actual) {
  // The detail takes its own copies of the three views, so the error may outlive the caller's
  // buffers.
  return TessoraDbRuntimeError(
      ErrorKind::IdentityRefused,
      format_message("durable identity mismatch for {}: expected {}, found {}", field, expected,
                     actual),
      ErrorDetail{ErrorDetail::IdentityMismatch{std::string(field), std::string(expected),
                                                std::string(actual)}});
}

TessoraDbRuntimeError TessoraDbRuntimeError::identity_collision(std::string identifier) {
  // The message has to be composed before the identifier is moved into the detail; afterwards the
  // string's content is unspecified.
  std::string message = format_message("identity collision: {}", identifier);
  return TessoraDbRuntimeError(ErrorKind::IdentityCollision, std::move(message),
                               ErrorDetail{ErrorDetail::Identifier{std::move(identifier)}});
}

TessoraDbRuntimeError TessoraDbRuntimeError::remote_read_required(std::uint64_t index,
                                                                  std::string_view digest) {
  return TessoraDbRuntimeError(
      ErrorKind::RemoteReadRequired,
      format_message("remote piece required at index {}: {}", index, digest),
      ErrorDetail{ErrorDetail::RemoteRead{index, std::string(digest)}});
}

TessoraDbRuntimeError TessoraDbRuntimeError::with_cleanup_failure(
    const TessoraDbRuntimeError& error, const TessoraDbRuntimeError& cleanup) {
  // Both inputs are left unchanged. The cleanup error survives only as message text: its kind and
  // detail are not carried over, so callers that branch on the kind still see the original
  // failure.
  return TessoraDbRuntimeError(
      error.kind_,
      format_message("{}; attachment cleanup also failed: {}", error.message_, cleanup.message_),
      error.detail_);
}

std::string TessoraDbRuntimeError::debug_string() const {
  std::string out = "TessoraDbRuntimeError { kind: ";
  out += variant_name(kind_);
  out += ", message: ";
  append_quoted(out, message_);
  out += ", detail: ";
  // An error built without a detail prints "None" here, because a default-constructed variant
  // holds its first alternative.
  out += detail_debug(detail_);
  out += " }";
  return out;
}

std::string ValidationError::debug_string() const {
  std::string out = "ValidationError { field: ";
  append_quoted(out, field);
  out += ", message: ";
  append_quoted(out, message_text);
  out += " }";
  return out;
}

}  // namespace tessoradb::runtime
