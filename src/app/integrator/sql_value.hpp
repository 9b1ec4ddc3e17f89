// One SQL value as the client holds it: its bytes its own, or shared with
// the result buffer it was decoded from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/domain/bytes.hpp"

namespace tessoradb::app::integrator {

using Bytes = runtime::Bytes;

// The variants of a value, in the order of their tags (0 to 5).
enum class SqlValueKind : std::uint8_t { Null, Boolean, Integer, Real, Text, Blob };

// One SQL value. Two values are equal when they are of the same kind with
// equal payloads; reals compare as numbers (NaN equals nothing, 0.0 equals
// -0.0), texts and blobs byte by byte, shared or owned.
//
// A text or blob decoded out of a large result may share the result's
// buffer rather than own a copy (`shared_text`, `shared_blob`): the buffer
// lives as long as any value that shares it, or any copy of one, and never
// changes, so a value's bytes stay where they are for as long as it lives.
class SqlValue {
 public:
  // Bytes inside a buffer that `keeper` keeps alive; one type per kind, so
  // the variant tells them apart.
  struct SharedBytes {
    std::shared_ptr<const void> keeper;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  struct SharedText : SharedBytes {};
  struct SharedBlob : SharedBytes {};
  // The owned alternatives are in the order of their kinds, so their
  // `index()` is the kind; the shared ones follow.
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               SharedText, SharedBlob>;

  // Null.
  SqlValue() = default;
  // Text and blobs convert implicitly, as copies; the other variants are
  // named, so that a pointer or an integer never turns into a boolean.
  SqlValue(std::string_view text) : value_(std::string(text)) {}
  SqlValue(const std::string& text) : value_(text) {}
  SqlValue(const char* text) : value_(std::string(text)) {}
  SqlValue(std::span<const std::uint8_t> blob) : value_(Bytes(blob.begin(), blob.end())) {}

  static SqlValue null() { return SqlValue(); }
  static SqlValue boolean(bool value) { return SqlValue(std::in_place_index<1>, value); }
  static SqlValue integer(std::int64_t value) { return SqlValue(std::in_place_index<2>, value); }
  static SqlValue real(double value) { return SqlValue(std::in_place_index<3>, value); }
  static SqlValue text(std::string value) {
    return SqlValue(std::in_place_index<4>, std::move(value));
  }
  static SqlValue blob(Bytes value) { return SqlValue(std::in_place_index<5>, std::move(value)); }
  // `bytes` inside the buffer `keeper` keeps; a text's must be UTF-8.
  static SqlValue shared_text(std::shared_ptr<const void> keeper,
                              std::span<const std::uint8_t> bytes) {
    return SqlValue(std::in_place_index<6>,
                    SharedText{{std::move(keeper), bytes.data(), bytes.size()}});
  }
  static SqlValue shared_blob(std::shared_ptr<const void> keeper,
                              std::span<const std::uint8_t> bytes) {
    return SqlValue(std::in_place_index<7>,
                    SharedBlob{{std::move(keeper), bytes.data(), bytes.size()}});
  }

  SqlValueKind kind() const noexcept {
    switch (value_.index()) {
      case 6: return SqlValueKind::Text;
      case 7: return SqlValueKind::Blob;
      default: return static_cast<SqlValueKind>(value_.index());
    }
  }
  bool is_null() const noexcept { return kind() == SqlValueKind::Null; }
  // Whether the bytes are shared with the buffer the value was decoded from.
  bool is_shared() const noexcept { return value_.index() >= 6; }
  // The payload when the value holds that kind, else none. A text's or a
  // blob's bytes stay valid, unchanged, as long as the value lives and is
  // not assigned to.
  const bool* as_boolean() const noexcept { return std::get_if<bool>(&value_); }
  const std::int64_t* as_integer() const noexcept { return std::get_if<std::int64_t>(&value_); }
  const double* as_real() const noexcept { return std::get_if<double>(&value_); }
  std::optional<std::string_view> as_text() const noexcept {
    if (const auto* owned = std::get_if<std::string>(&value_)) return std::string_view(*owned);
    if (const auto* shared = std::get_if<SharedText>(&value_)) {
      return std::string_view(reinterpret_cast<const char*>(shared->data), shared->size);
    }
    return std::nullopt;
  }
  std::optional<std::span<const std::uint8_t>> as_blob() const noexcept {
    if (const auto* owned = std::get_if<Bytes>(&value_))
      return std::span<const std::uint8_t>(*owned);
    if (const auto* shared = std::get_if<SharedBlob>(&value_)) {
      return std::span<const std::uint8_t>(shared->data, shared->size);
    }
    return std::nullopt;
  }
  const Variant& variant() const noexcept { return value_; }

  friend bool operator==(const SqlValue& left, const SqlValue& right) noexcept;

 private:
  template <std::size_t index, typename Payload>
  SqlValue(std::in_place_index_t<index> variant, Payload&& payload)
      : value_(variant, std::forward<Payload>(payload)) {}

  Variant value_;
};

}  // namespace tessoradb::app::integrator
