/*
 * Describes wire errors through one constant table that holds each variant's name, display text,
 * payload type and runtime error kind. The factory functions build an error with at most one
 * payload, a text or a number. The message, the debug form and the conversion to a runtime error
 * then look up the row by the error's variant, so a variant's wording and kind are changed in the
 * table alone.
 */
#include "runtime/domain/wire/wire_error.hpp"

#include <array>
#include <cassert>
#include <utility>

#include "runtime/domain/canonical_json.hpp"

namespace tessoradb::runtime {
namespace {

// Says which of an error's two payload fields carries meaning; with `None`, neither does.
enum class Payload : std::uint8_t { None, Text, Number };

// One row per variant. Rows must stand in the order of the enumerators: two swapped rows would
// still compile, but each variant would then report the other's text and kind.
struct VariantInfo {
  std::string_view name;
  // The display template; "{}" stands for the payload.
  std::string_view display;
  Payload payload;
  ErrorKind kind;
};

// Indexed by the variant's ordinal.
constexpr std::array<VariantInfo, 12> kVariants{{
    {"Compression", "zstd failure: {}", Payload::Text, ErrorKind::Integrity},
    {"Crypto", "AES-256-GCM operation failed", Payload::None, ErrorKind::WrongKeyOrCorrupt},
    {"DuplicateKey", CanonicalJsonError::kDuplicateKeyPattern, Payload::Text,
     ErrorKind::Integrity},
    {"InvalidJson", CanonicalJsonError::kInvalidJsonPattern, Payload::Text, ErrorKind::Integrity},
    {"InvalidPiece", "invalid piece envelope: {}", Payload::Text, ErrorKind::Integrity},
    {"InvalidRecord", "invalid wire record: {}", Payload::Text, ErrorKind::Integrity},
    {"KeyRequired", "piece encryption key is required", Payload::None, ErrorKind::KeyRequired},
    {"NonCanonicalJson", CanonicalJsonError::kNonCanonicalText, Payload::None,
     ErrorKind::Integrity},
    {"UnsupportedFormat", "unsupported wire format version: {}", Payload::Number,
     ErrorKind::FormatVersionUnsupported},
    {"WrongKeyOrCorrupt", "{}", Payload::Text, ErrorKind::WrongKeyOrCorrupt},
    {"WrongPieceSize", "piece has {} bytes", Payload::Number, ErrorKind::Integrity},
    {"WrongZstdVersion", "libzstd version {} is not 1.5.7", Payload::Number, ErrorKind::Integrity},
}};

// The index is not range-checked, so a new enumerator needs its row in the table before it is
// used.
const VariantInfo& info(WireError::Variant variant) noexcept {
  return kVariants[static_cast<std::size_t>(variant)];
}

}  // namespace

WireError::WireError(Variant variant, std::string text, std::uint64_t number)
    : variant_(variant), text_(std::move(text)), number_(number) {
  // These two checks bind one way only: a payload the variant does not use must be empty or zero,
  // while one it does use may be too. An unsupported version 0 is therefore valid.
  assert(info(variant_).payload == Payload::Text || text_.empty());
  assert(info(variant_).payload == Payload::Number || number_ == 0);
}

WireError WireError::compression(std::string text) {
  return {Variant::Compression, std::move(text), 0};
}
WireError WireError::crypto() {
  return {Variant::Crypto, {}, 0};
}
WireError WireError::duplicate_key(std::string member) {
  return {Variant::DuplicateKey, std::move(member), 0};
}
WireError WireError::invalid_json(std::string text) {
  return {Variant::InvalidJson, std::move(text), 0};
}
WireError WireError::invalid_piece(std::string text) {
  return {Variant::InvalidPiece, std::move(text), 0};
}
WireError WireError::invalid_record(std::string text) {
  return {Variant::InvalidRecord, std::move(text), 0};
}
WireError WireError::key_required() {
  return {Variant::KeyRequired, {}, 0};
}
WireError WireError::non_canonical_json() {
  return {Variant::NonCanonicalJson, {}, 0};
}
WireError WireError::unsupported_format(std::uint64_t version) {
  return {Variant::UnsupportedFormat, {}, version};
}
WireError WireError::wrong_key_or_corrupt(std::string text) {
  return {Variant::WrongKeyOrCorrupt, std::move(text), 0};
}
WireError WireError::wrong_piece_size(std::uint64_t size) {
  return {Variant::WrongPieceSize, {}, size};
}
WireError WireError::wrong_zstd_version(std::uint32_t version) {
  return {Variant::WrongZstdVersion, {}, version};
}

// A variant without a payload returns its display text unformatted; the others put their payload
// in for the braces, so version 3 reads "unsupported wire format version: 3".
std::string WireError::message() const {
  const VariantInfo& v = info(variant_);
  switch (v.payload) {
    case Payload::None: return std::string(v.display);
    case Payload::Text: return format_message(v.display, text_);
    case Payload::Number: return format_message(v.display, number_);
  }
  return std::string(v.display);
}

// Gives the variant's name with the payload in parentheses, text quoted and numbers bare:
// `UnsupportedFormat(3)`, but plain `Crypto`.
std::string WireError::debug_string() const {
  const VariantInfo& v = info(variant_);
  std::string out(v.name);
  switch (v.payload) {
    case Payload::None: break;
    case Payload::Text:
      out += '(';
      append_quoted(out, text_);
      out += ')';
      break;
    case Payload::Number:
      out += '(';
      out += std::to_string(number_);
      out += ')';
      break;
  }
  return out;
}

// The view refers to a string literal in the table, so it stays valid for the whole run.
std::string_view variant_name(WireError::Variant variant) noexcept {
  return info(variant).name;
}

namespace wire {

ErrorKind runtime_error_kind(WireError::Variant variant) noexcept {
  return info(variant).kind;
}

// The kind comes from the error's own variant, so a caller cannot pair an error with a kind that
// disagrees with the table.
TessoraDbRuntimeError to_runtime_error(const WireError& error) {
  return error.into(runtime_error_kind(error.variant()));
}

}  // namespace wire
}  // namespace tessoradb::runtime
