#include "app/integrator/duckdb_rows.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "app/integrator/client_errors.hpp"
#include "app/integrator/session_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

namespace {

// A cursor over the buffer; every read checks the remaining length first, so
// a length that would pass the end is a truncation, never an overflow.
class DqrCursor {
 public:
  explicit DqrCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  bool at_end() const noexcept { return position_ == bytes_.size(); }

  std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) noexcept {
    if (count > remaining()) return std::nullopt;
    auto piece = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return piece;
  }

  std::optional<std::uint64_t> big_endian(std::size_t width) noexcept {
    auto piece = take(width);
    if (!piece) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t byte : *piece) value = (value << 8) | byte;
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<DuckDbValue> read_value(DqrCursor& cursor, DuckDbKind kind) {
  switch (kind) {
    case DuckDbKind::Boolean: {
      auto byte = cursor.big_endian(1);
      if (!byte) return std::unexpected(session_errors::duckdb_result_truncated());
      if (*byte > 1) return std::unexpected(session_errors::duckdb_boolean_invalid());
      return DuckDbValue(*byte == 1);
    }
    case DuckDbKind::SignedInteger:
    case DuckDbKind::UnsignedInteger: {
      auto high = cursor.big_endian(8);
      auto low = high ? cursor.big_endian(8) : std::nullopt;
      if (!low) return std::unexpected(session_errors::duckdb_result_truncated());
      auto value = (static_cast<DuckDbUnsignedInteger>(*high) << 64) | *low;
      if (kind == DuckDbKind::UnsignedInteger) return DuckDbValue(value);
      return DuckDbValue(static_cast<DuckDbSignedInteger>(value));
    }
    case DuckDbKind::Float: {
      auto bits = cursor.big_endian(8);
      if (!bits) return std::unexpected(session_errors::duckdb_result_truncated());
      double value = 0;
      std::memcpy(&value, &*bits, sizeof value);
      return DuckDbValue(value);
    }
    case DuckDbKind::Text:
    case DuckDbKind::Blob: {
      auto length = cursor.big_endian(8);
      auto bytes = length ? cursor.take(*length) : std::nullopt;
      if (!bytes) return std::unexpected(session_errors::duckdb_result_truncated());
      if (kind == DuckDbKind::Blob) {
        return DuckDbValue(DuckDbBlob{std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
      }
      if (!runtime::is_valid_utf8(*bytes)) {
        return std::unexpected(not_utf8("encoded DuckDB text"));
      }
      return DuckDbValue(text_of(*bytes));
    }
  }
  return std::unexpected(session_errors::duckdb_column_type_invalid());
}

}  // namespace

Result<DuckDbRows> decode_duckdb_rows(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t magic[4] = {'D', 'Q', 'R', '1'};
  if (bytes.size() < 4) return std::unexpected(session_errors::duckdb_result_truncated());
  if (std::memcmp(bytes.data(), magic, 4) != 0) {
    return std::unexpected(session_errors::duckdb_result_bad_magic());
  }
  if (bytes.size() < 8) return std::unexpected(session_errors::duckdb_result_truncated());
  DqrCursor cursor(bytes.subspan(4));
  const std::uint64_t column_count = *cursor.big_endian(4);
  // Each column takes at least its kind byte and name length.
  if ((bytes.size() - 8) / 5 < column_count) {
    return std::unexpected(session_errors::duckdb_result_truncated());
  }

  DuckDbRows result;
  result.columns.reserve(static_cast<std::size_t>(column_count));
  for (std::uint64_t index = 0; index < column_count; ++index) {
    auto code = cursor.big_endian(1);
    if (!code) return std::unexpected(session_errors::duckdb_result_truncated());
    if (*code < 1 || *code > 6) {
      return std::unexpected(session_errors::duckdb_column_type_invalid());
    }
    auto length = cursor.big_endian(4);
    auto name = length ? cursor.take(*length) : std::nullopt;
    if (!name) return std::unexpected(session_errors::duckdb_result_truncated());
    if (!runtime::is_valid_utf8(*name)) {
      return std::unexpected(not_utf8("encoded DuckDB column name"));
    }
    result.columns.push_back(DuckDbColumn{text_of(*name), static_cast<DuckDbKind>(*code)});
  }

  auto row_count = cursor.big_endian(8);
  // Each row takes at least one presence byte per column; with no columns the
  // bound still holds the count to what the buffer could describe.
  if (!row_count || *row_count > cursor.remaining()) {
    return std::unexpected(session_errors::duckdb_result_truncated());
  }
  result.rows.reserve(static_cast<std::size_t>(*row_count));
  for (std::uint64_t row_index = 0; row_index < *row_count; ++row_index) {
    std::vector<DuckDbValue> row;
    row.reserve(result.columns.size());
    for (const DuckDbColumn& column : result.columns) {
      auto presence = cursor.big_endian(1);
      if (!presence) return std::unexpected(session_errors::duckdb_result_truncated());
      if (*presence == 0) {
        row.emplace_back(std::monostate{});
        continue;
      }
      if (*presence != 1) return std::unexpected(session_errors::duckdb_null_marker_invalid());
      auto value = read_value(cursor, column.kind);
      if (!value) return std::unexpected(std::move(value.error()));
      row.push_back(std::move(*value));
    }
    result.rows.push_back(std::move(row));
  }
  if (!cursor.at_end()) return std::unexpected(session_errors::duckdb_result_trailing_bytes());
  return result;
}

}  // namespace tessoradb::app::integrator
