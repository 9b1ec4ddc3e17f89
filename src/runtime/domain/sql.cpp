// The SQL values themselves; their two byte encodings are in sql_codec.cpp.
#include "runtime/domain/sql.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <type_traits>
#include <utility>

#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {

// --- SqliteValue

SqliteValue SqliteValue::boolean(bool value) {
  // Alternatives are chosen by index, not by type, so the stored index is the ordinal of the
  // `SqliteValueKind` that `kind()` later reports.
  return SqliteValue(Payload(std::in_place_index<1>, value));
}

SqliteValue SqliteValue::integer(std::int64_t value) {
  return SqliteValue(Payload(std::in_place_index<2>, value));
}

SqliteValue SqliteValue::real(double value) {
  return SqliteValue(Payload(std::in_place_index<3>, value));
}

SqliteValue SqliteValue::text(std::string text) {
  assert(is_valid_utf8(text) && "SQLite text values are UTF-8");
  return SqliteValue(Payload(std::in_place_index<4>, std::move(text)));
}

Validated<SqliteValue> SqliteValue::checked_text(std::string text) {
  // The check runs before the move, so a refused text never becomes a value; unlike the assertion
  // in `text`, it also runs in builds that define NDEBUG.
  if (!is_valid_utf8(text)) {
    return std::unexpected(ValidationError{"text", "SQLite text is not UTF-8"});
  }
  return SqliteValue(Payload(std::in_place_index<4>, std::move(text)));
}

SqliteValue SqliteValue::blob(std::vector<std::uint8_t> bytes) {
  return SqliteValue(Payload(std::in_place_index<5>, std::move(bytes)));
}

SqliteValue SqliteValue::lent_text(std::string_view text) {
  assert(is_valid_utf8(text) && "SQLite text values are UTF-8");
  // Only the address and length are stored, so the bytes must outlive this value and whatever it
  // is moved into.
  return SqliteValue(Payload(std::in_place_index<kLentTextIndex>, LentText{text.data(), text.size()}));
}

SqliteValue SqliteValue::lent_blob(std::span<const std::uint8_t> bytes) {
  // This is index 7; `kind()` subtracts 2 from lent indexes, giving 5, the ordinal of Blob.
  return SqliteValue(
      Payload(std::in_place_index<kLentTextIndex + 1>, LentBlob{bytes.data(), bytes.size()}));
}

// Copy construction and copy assignment both go through here, which is how a copy of a lent value
// comes to own its bytes while a move keeps the loan.
SqliteValue::Payload SqliteValue::owned_payload() const {
  if (const auto* text = std::get_if<LentText>(&payload_)) {
    return Payload(std::in_place_index<4>, std::string(text->data, text->size));
  }
  if (const auto* blob = std::get_if<LentBlob>(&payload_)) {
    return Payload(std::in_place_index<5>,
                   std::vector<std::uint8_t>(blob->data, blob->data + blob->size));
  }
  return payload_;
}

bool SqliteValue::operator==(const SqliteValue& other) const {
  // Comparing payloads directly works only when both are owned: the variant would call a lent and
  // an owned text unequal by index, and two lent ones unequal when their addresses differ.
  if (!is_lent() && !other.is_lent()) return payload_ == other.payload_;
  if (kind() != other.kind()) return false;
  // At least one side is lent and the kinds match, so both are texts or both are blobs, and the
  // optionals dereferenced here and below hold a value.
  if (kind() == SqliteValueKind::Text) return *as_text() == *other.as_text();
  return std::ranges::equal(*as_blob(), *other.as_blob());
}

std::optional<bool> SqliteValue::as_boolean() const noexcept {
  // There is no conversion between kinds: integer 1 gives nullopt here, not true.
  if (const bool* value = std::get_if<bool>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<std::int64_t> SqliteValue::as_integer() const noexcept {
  if (const std::int64_t* value = std::get_if<std::int64_t>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<double> SqliteValue::as_real() const noexcept {
  if (const double* value = std::get_if<double>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<std::string_view> SqliteValue::as_text() const noexcept {
  if (const std::string* value = std::get_if<std::string>(&payload_)) return *value;
  if (const auto* value = std::get_if<LentText>(&payload_)) {
    return std::string_view(value->data, value->size);
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> SqliteValue::as_blob() const noexcept {
  if (const auto* value = std::get_if<std::vector<std::uint8_t>>(&payload_)) {
    return std::span<const std::uint8_t>(*value);
  }
  if (const auto* value = std::get_if<LentBlob>(&payload_)) {
    return std::span<const std::uint8_t>(value->data, value->size);
  }
  return std::nullopt;
}

// Six owned alternatives plus two lent ones. `kLentTextIndex` (6) and the subtraction of 2 in
// `kind()` rely on this layout, so a new alternative means changing them together.
static_assert(std::variant_size_v<SqliteValue::Payload> == 8);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(SqliteValueKind::Text),
                                              SqliteValue::Payload>,
                   std::string>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(SqliteValueKind::Blob),
                                              SqliteValue::Payload>,
                   std::vector<std::uint8_t>>);

// --- SqliteBindings

SqliteBindings SqliteBindings::positional(Positional values) {
  SqliteBindings bindings;
  bindings.value_ = std::move(values);
  return bindings;
}

SqliteBindings::Positional& SqliteBindings::reset_positional() noexcept {
  // The lent encoding describes the old values, so it must go before the list is refilled.
  encoding_ = nullptr;
  if (Positional* values = std::get_if<Positional>(&value_)) {
    // Clearing destroys the values but keeps the vector's capacity for the next statement.
    values->clear();
    return *values;
  }
  return value_.emplace<Positional>();
}

SqliteBindings SqliteBindings::named(Named entries) {
  SqliteBindings bindings;
  bindings.value_ = std::move(entries);
  return bindings;
}

std::size_t SqliteBindings::size() const noexcept {
  return std::visit([](const auto& values) { return values.size(); }, value_);
}

// --- SqliteRows

void SqliteRows::append(SqliteRows&& other) {
  if (&other == this) {
    // Inserting a vector's own elements into it is undefined; appending a
    // result to itself repeats its rows under the same names.
    std::vector<SqliteRow> copy = rows;
    // The copied rows own their bytes, even where the originals were lent.
    rows.insert(rows.end(), std::make_move_iterator(copy.begin()),
                std::make_move_iterator(copy.end()));
    return;
  }
  // A result without names leaves the earlier ones: appending one with no columns to one with `id`
  // keeps `id`.
  if (!other.columns.empty()) columns = std::move(other.columns);
  rows.insert(rows.end(), std::make_move_iterator(other.rows.begin()),
              std::make_move_iterator(other.rows.end()));
  // Moving the elements out leaves emptied rows behind in `other`; clearing removes them.
  other.rows.clear();
}

}  // namespace tessoradb::runtime
