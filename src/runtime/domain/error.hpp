// The one error of the runtime: a kind, a message composed where the failure
// was found, and an optional structured detail. Also the lighter
// `ValidationError` returned by parsers and validating constructors, and the
// `Result<T>` every fallible function returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::runtime {

// The ordinals are an external contract: the interfaces derive their numeric
// codes from them. Ordinal 22 is reserved and has no kind.
enum class ErrorKind : std::uint8_t {
  InternalFailure = 0,
  Missing = 1,
  StorageFull = 2,
  StorageUnavailable = 3,
  Integrity = 4,
  Conflict = 5,
  Unavailable = 6,
  FormatVersionUnsupported = 7,
  KeyRequired = 8,
  WrongKeyOrCorrupt = 9,
  RemoteReadRequired = 10,
  ReadOnlyRevision = 11,
  HistoryRetired = 12,
  SyncDeferred = 13,
  WriteCapacityExceeded = 14,
  BudgetRefused = 15,
  IdentityRefused = 16,
  ContractViolation = 17,
  IdentityCollision = 18,
  Sqlite = 19,
  ReplayMismatch = 20,
  ExecutionEngine = 21,
  StorageUnsupported = 23,
  BucketNotFound = 24,
  InvalidArgument = 25,
};

// The fixed lower_snake_case code text of a kind ("integrity_error", ...).
std::string_view code(ErrorKind kind) noexcept;
// The variant name printed by the diagnostic form ("Integrity", ...).
std::string_view variant_name(ErrorKind kind) noexcept;
// The kind with this ordinal; none for 22 and anything above 25.
std::optional<ErrorKind> error_kind_from_ordinal(std::uint8_t ordinal) noexcept;

struct ErrorDetail {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct RemoteRead {
    std::uint64_t index = 0;
    std::string digest;
    bool operator==(const RemoteRead&) const = default;
  };
  struct IdentityMismatch {
    std::string field;
    std::string expected;
    std::string actual;
    bool operator==(const IdentityMismatch&) const = default;
  };
  struct Identifier {
    std::string identifier;
    bool operator==(const Identifier&) const = default;
  };
  struct Sqlite {
    std::int32_t primary_code = 0;
    std::int32_t extended_code = 0;
    bool operator==(const Sqlite&) const = default;
  };

  std::variant<None, RemoteRead, IdentityMismatch, Identifier, Sqlite> value;

  bool is_none() const noexcept { return std::holds_alternative<None>(value); }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  bool operator==(const ErrorDetail&) const = default;
};

class TessoraDbRuntimeError {
 public:
  TessoraDbRuntimeError(ErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  TessoraDbRuntimeError(ErrorKind kind, std::string message, ErrorDetail detail)
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

  // A stored identity whose `field` holds `actual` where `expected` was due.
  static TessoraDbRuntimeError identity_refused(std::string_view field, std::string_view expected,
                                                std::string_view actual);
  // Two histories hold `identifier` under different recipes.
  static TessoraDbRuntimeError identity_collision(std::string identifier);
  // Page `index` is not held locally; its piece must be read from the
  // remote.
  static TessoraDbRuntimeError remote_read_required(std::uint64_t index, std::string_view digest);
  // The first error's kind and detail, with both messages.
  static TessoraDbRuntimeError with_cleanup_failure(const TessoraDbRuntimeError& error,
                                                    const TessoraDbRuntimeError& cleanup);

  ErrorKind kind() const noexcept { return kind_; }
  std::string_view code() const noexcept { return runtime::code(kind_); }
  // The text form: the message alone.
  const std::string& message() const noexcept { return message_; }
  const ErrorDetail& detail() const noexcept { return detail_; }
  // The diagnostic form: type name, kind variant, quoted message, detail.
  std::string debug_string() const;

  bool operator==(const TessoraDbRuntimeError&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
  ErrorDetail detail_;
};

// What a parser or validating constructor refuses with. Both texts refer to
// constants, so building one never allocates.
struct ValidationError {
  std::string_view field;
  std::string_view message_text;

  std::string_view message() const noexcept { return message_text; }
  std::string debug_string() const;
  // The caller picks the kind; the field name is dropped.
  TessoraDbRuntimeError into(ErrorKind kind) const {
    return TessoraDbRuntimeError(kind, std::string(message_text));
  }
  bool operator==(const ValidationError&) const = default;
};

template <class T>
using Result = std::expected<T, TessoraDbRuntimeError>;

template <class T>
using Validated = std::expected<T, ValidationError>;

// Shorthand for returning a failure from a function that yields a Result.
inline std::unexpected<TessoraDbRuntimeError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(TessoraDbRuntimeError(kind, std::move(message)));
}

template <class... Args>
std::unexpected<TessoraDbRuntimeError> fail(ErrorKind kind, std::string_view pattern,
                                            const Args&... args) {
  return std::unexpected(TessoraDbRuntimeError(kind, format_message(pattern, args...)));
}

inline std::unexpected<TessoraDbRuntimeError> fail(TessoraDbRuntimeError error) {
  return std::unexpected(std::move(error));
}

}  // namespace tessoradb::runtime
