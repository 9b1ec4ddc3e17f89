// `WireError`: the failure of every byte-level codec (records, piece
// envelopes, Base64, sealing), and how it becomes a runtime error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

class WireError {
 public:
  // The ordinals are the variants' fixed order.
  enum class Variant : std::uint8_t {
    Compression = 0,        // text: zstd's error name or our own
    Crypto = 1,             // nothing
    DuplicateKey = 2,       // text: the member name
    InvalidJson = 3,        // text
    InvalidPiece = 4,       // text
    InvalidRecord = 5,      // text
    KeyRequired = 6,        // nothing
    NonCanonicalJson = 7,   // nothing
    UnsupportedFormat = 8,  // number: the version found
    WrongKeyOrCorrupt = 9,  // text
    WrongPieceSize = 10,    // number: the size found
    WrongZstdVersion = 11,  // number: the version number found (32 bits)
  };

  static WireError compression(std::string text);
  static WireError crypto();
  static WireError duplicate_key(std::string member);
  static WireError invalid_json(std::string text);
  static WireError invalid_piece(std::string text);
  static WireError invalid_record(std::string text);
  static WireError key_required();
  static WireError non_canonical_json();
  static WireError unsupported_format(std::uint64_t version);
  static WireError wrong_key_or_corrupt(std::string text);
  static WireError wrong_piece_size(std::uint64_t size);
  static WireError wrong_zstd_version(std::uint32_t version);

  Variant variant() const noexcept { return variant_; }
  // The text carried by a text variant; empty for the others.
  const std::string& text() const noexcept { return text_; }
  // The number carried by a numeric variant; 0 for the others.
  std::uint64_t number() const noexcept { return number_; }

  // The display text: what failed, with the variant's value.
  std::string message() const;
  // The variant name with its value, as in `UnsupportedFormat(3)` or
  // `Crypto`.
  std::string debug_string() const;

  // A runtime error of the caller's chosen kind, with the display text.
  TessoraDbRuntimeError into(ErrorKind kind) const { return {kind, message()}; }

  bool operator==(const WireError&) const = default;

 private:
  WireError(Variant variant, std::string text, std::uint64_t number);

  // Invariant: `text_` is empty unless the variant carries a text, and
  // `number_` is 0 unless it carries a number.
  Variant variant_;
  std::string text_;
  std::uint64_t number_ = 0;
};

template <class T>
using WireResult = std::expected<T, WireError>;

// The variant's name as written in code ("WrongKeyOrCorrupt", ...).
std::string_view variant_name(WireError::Variant variant) noexcept;

namespace wire {

// The kind a bucket-side caller (remote reading, synchronisation) gives each
// variant: wrong_key_or_corrupt for `Crypto` and `WrongKeyOrCorrupt`,
// key_required for `KeyRequired`, format_version_unsupported for
// `UnsupportedFormat`, integrity_error for everything else.
ErrorKind runtime_error_kind(WireError::Variant variant) noexcept;

// The runtime error of that kind whose message is the display text.
TessoraDbRuntimeError to_runtime_error(const WireError& error);

// A wire result as a runtime result, its error turned by `to_runtime_error`.
template <class T>
Result<T> to_result(WireResult<T>&& result) {
  if (!result) return std::unexpected(to_runtime_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace wire
}  // namespace tessoradb::runtime
