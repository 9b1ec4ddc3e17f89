/*
 * Encodes a materialised query result as one big-endian byte buffer: magic, column count, column
 * headers, row count, then the values row by row. It works in two passes that must agree byte for
 * byte. encoded_size validates the result and adds up its length, then Writer emits the bytes
 * without further checks. A change to the layout therefore has to be made in both passes.
 */
#include "analytics/result_buffer.hpp"

#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "analytics/analytics_errors.hpp"
#include "runtime/domain/checked_arithmetic.hpp"

namespace tessoradb::analytics {
namespace {

using runtime::Result;

constexpr std::string_view kMagic = "DQR1";

// The bytes of one value after its presence byte.
std::optional<std::size_t> value_size(const DuckDbValue& value) {
  // The cases are variant indexes. Text and blobs carry an 8-byte length before their bytes, and
  // an addition that overflows yields nullopt.
  switch (value.index()) {
    case 1: return 1;
    case 2:
    case 3: return 16;
    case 4: return 8;
    case 5: return runtime::checked_add<std::size_t>(8, std::get<std::string>(value).size());
    case 6:
      return runtime::checked_add<std::size_t>(8, std::get<std::vector<std::uint8_t>>(value).size());
  }
  return 0;
}

// Checks the result as the writer will see it and sizes the buffer, so that
// writing needs no check and one allocation.
Result<std::size_t> encoded_size(const DuckDbQueryResult& result) {
  if (result.columns.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(errors::too_many_result_columns());
  }
  // The 4 is the column count, written as a u32.
  std::size_t size = kMagic.size() + 4;
  bool overflowed = false;
  // Overflow is remembered rather than returned, so a width or kind mismatch found later is
  // reported in its place.
  const auto grow = [&](std::optional<std::size_t> by) {
    const auto grown = by ? runtime::checked_add(size, *by) : std::nullopt;
    if (grown) size = *grown;
    else overflowed = true;
  };
  for (const DuckDbColumn& column : result.columns) {
    if (column.name.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(errors::column_name_too_long());
    }
    // One kind byte and a 4-byte name length precede the name.
    grow(runtime::checked_add<std::size_t>(5, column.name.size()));
  }
  grow(8);
  for (const auto& row : result.rows) {
    // Rows are written without a width of their own, so each must match the column count for a
    // reader to find the next one.
    if (row.size() != result.columns.size()) return std::unexpected(errors::row_width_mismatch());
    for (std::size_t i = 0; i < row.size(); ++i) {
      const DuckDbValue& value = row[i];
      if (std::holds_alternative<DuckDbNull>(value)) {
        grow(1);
        continue;
      }
      // Values carry no type tag, only the column does. A Text column (kind 4) must hold index 5,
      // the string.
      if (value.index() != static_cast<std::size_t>(result.columns[i].kind) + 1) {
        return std::unexpected(errors::value_kind_mismatch());
      }
      grow(1);
      grow(value_size(value));
    }
  }
  if (overflowed) return std::unexpected(errors::result_too_large());
  return size;
}

class Writer {
 public:
  explicit Writer(std::size_t size) { bytes_.reserve(size); }

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) { big_endian(value, 4); }
  void u64(std::uint64_t value) { big_endian(value, 8); }
  void u128(DuckDbUnsigned value) {
    u64(static_cast<std::uint64_t>(value >> 64));
    u64(static_cast<std::uint64_t>(value));
  }
  void raw(const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void big_endian(std::uint64_t value, int width) {
    // Most significant byte first: width 4 shifts by 24, 16, 8 and 0, so 0x01020304 is written as
    // 01 02 03 04.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }

  std::vector<std::uint8_t> bytes_;
};

void write_value(Writer& out, const DuckDbValue& value) {
  switch (value.index()) {
    case 1: out.u8(std::get<bool>(value) ? 1 : 0); break;
    // Two's complement: the signed value's bits are its unsigned image.
    case 2: out.u128(static_cast<DuckDbUnsigned>(std::get<DuckDbSigned>(value))); break;
    case 3: out.u128(std::get<DuckDbUnsigned>(value)); break;
    // Keeps the exact bit pattern, including negative zero and NaN payloads.
    case 4: out.u64(std::bit_cast<std::uint64_t>(std::get<double>(value))); break;
    case 5: {
      const auto& text = std::get<std::string>(value);
      out.u64(text.size());
      out.raw(text.data(), text.size());
      break;
    }
    case 6: {
      const auto& blob = std::get<std::vector<std::uint8_t>>(value);
      out.u64(blob.size());
      out.raw(blob.data(), blob.size());
      break;
    }
  }
}

}  // namespace

// For example, one Boolean column named "a" with a single true row takes 4 + 4 + 6 + 8 + 2 = 24
// bytes.
Result<std::vector<std::uint8_t>> encode_result(const DuckDbQueryResult& result) {
  auto size = encoded_size(result);
  if (!size) return std::unexpected(std::move(size.error()));
  // Reserving more than max_size would throw, so such a size is returned as an error first.
  if (*size > std::vector<std::uint8_t>().max_size()) {
    return std::unexpected(errors::result_too_large());
  }

  Writer out(*size);
  out.raw(kMagic.data(), kMagic.size());
  out.u32(static_cast<std::uint32_t>(result.columns.size()));
  for (const DuckDbColumn& column : result.columns) {
    // Stored kinds run from 1 (Boolean) to 6 (Blob), the same numbers as the variant indexes.
    out.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(column.kind) + 1));
    out.u32(static_cast<std::uint32_t>(column.name.size()));
    out.raw(column.name.data(), column.name.size());
  }
  out.u64(result.rows.size());
  for (const auto& row : result.rows) {
    for (const DuckDbValue& value : row) {
      const bool present = !std::holds_alternative<DuckDbNull>(value);
      // A null is this single 0 byte; nothing follows it.
      out.u8(present ? 1 : 0);
      if (present) write_value(out, value);
    }
  }
  return out.take();
}

}  // namespace tessoradb::analytics
