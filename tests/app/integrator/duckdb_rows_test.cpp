/*
 * Feeds hand-built byte buffers to decode_duckdb_rows and checks what comes out. A buffer holds a
 * four-byte tag, a u32 column count, the column headers, a u64 row count and then the cells row by
 * row. DqrBytes assembles these pieces in the order its calls are chained, so a test controls the
 * exact bytes. Two tests compare decoded columns and rows, and the last pairs malformed buffers
 * with the error message expected for them.
 */
#include "app/integrator/duckdb_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessoradb::app::integrator::duckdb_rows_test {
namespace {

// Builds "DQR1" bytes field by field, big-endian as the encoder writes them.
class DqrBytes {
 public:
  // The tag is written on construction, so a case that needs a wrong or cut-off tag fills a plain
  // vector instead.
  DqrBytes() { raw("DQR1"); }

  DqrBytes& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  DqrBytes& u32(std::uint32_t value) { return big_endian(value, 4); }
  DqrBytes& u64(std::uint64_t value) { return big_endian(value, 8); }
  DqrBytes& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // A header is the kind byte, a u32 name length in bytes and the name without a terminator. The
  // kind is not checked here, which lets a test write 0 or 7.
  DqrBytes& column(std::uint8_t kind, std::string_view name) {
    return u8(kind).u32(static_cast<std::uint32_t>(name.size())).raw(name);
  }
  // Writes a present cell: marker 1, a u64 length, then the bytes. The length counts bytes and not
  // characters, so "naïve" in UTF-8 is written with length 6.
  DqrBytes& text(std::string_view value) { return u8(1).u64(value.size()).raw(value); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  DqrBytes& big_endian(std::uint64_t value, int width) {
    // Width 4 gives the shifts 24, 16, 8 and 0, and the cast keeps the low eight bits each time.
    // The shift must stay signed, because the loop ends when it reaches -8.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
  }

  std::vector<std::uint8_t> bytes_;
};

TEST(DuckDbRowsDecoding, ReadsEveryKindAndNull) {
  DqrBytes bytes;
  bytes.u32(6)
      .column(1, "flag")
      .column(2, "signed")
      .column(3, "unsigned")
      .column(4, "real")
      .column(5, "label")
      .column(6, "data")
      .u64(2);
  // Row 1: a value in every column; the signed one is -2 (fifteen 0xFF, 0xFE).
  bytes.u8(1).u8(1);
  bytes.u8(1).u64(0xFFFF'FFFF'FFFF'FFFF).u64(0xFFFF'FFFF'FFFF'FFFE);
  // The high half comes first, so 1 then 0 means 2^64. That value does not fit in 64 bits, so a
  // decoder that dropped the high half would give 0.
  bytes.u8(1).u64(1).u64(0);
  bytes.u8(1).u64(0x3FF8'0000'0000'0000);  // 1.5
  bytes.text("naïve");
  // A blob may hold a zero byte and bytes that are not UTF-8, so both are used here.
  bytes.u8(1).u64(2).u8(0x00).u8(0xFF);
  // Row 2: nulls throughout.
  for (int column = 0; column < 6; ++column) bytes.u8(0);

  auto decoded = decode_duckdb_rows(bytes.bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->columns.size(), 6u);
  EXPECT_EQ(decoded->columns[0], (DuckDbColumn{"flag", DuckDbKind::Boolean}));
  EXPECT_EQ(decoded->columns[5], (DuckDbColumn{"data", DuckDbKind::Blob}));
  ASSERT_EQ(decoded->rows.size(), 2u);
  const auto& first = decoded->rows[0];
  EXPECT_EQ(std::get<bool>(first[0]), true);
  EXPECT_TRUE(std::get<DuckDbSignedInteger>(first[1]) == -2);
  EXPECT_TRUE(std::get<DuckDbUnsignedInteger>(first[2]) ==
              (static_cast<DuckDbUnsignedInteger>(1) << 64));
  EXPECT_EQ(std::get<double>(first[3]), 1.5);
  EXPECT_EQ(std::get<std::string>(first[4]), "naïve");
  EXPECT_EQ(std::get<DuckDbBlob>(first[5]).bytes, (std::vector<std::uint8_t>{0x00, 0xFF}));
  for (const DuckDbValue& value : decoded->rows[1]) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
  }
  // The buffer carries no metrics, so the decoded ones must stay zero.
  EXPECT_EQ(decoded->metrics, (std::array<std::uint64_t, 6>{}));
}

TEST(DuckDbRowsDecoding, EmptyResultIsSixteenBytes) {
  DqrBytes bytes;
  bytes.u32(0).u64(0);
  // Four bytes of tag, four of column count and eight of row count make 16.
  ASSERT_EQ(bytes.bytes().size(), 16u);
  auto decoded = decode_duckdb_rows(bytes.bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->columns.empty());
  EXPECT_TRUE(decoded->rows.empty());
}

TEST(DuckDbRowsDecoding, RefusesWhatTheEncoderNeverWrites) {
  const std::string truncated = "encoded DuckDB result is truncated";
  // The header is complete and announces one row, so the bytes a case appends are read as that
  // row's cell.
  auto with_one_boolean_column = [] {
    DqrBytes bytes;
    bytes.u32(1).column(1, "b").u64(1);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"three bytes", {'D', 'Q', 'R'}, truncated});
  cases.push_back({"magic alone", DqrBytes().bytes(), truncated});
  {
    std::vector<std::uint8_t> bytes = {'D', 'Q', 'R', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    cases.push_back({"wrong magic", bytes, "encoded DuckDB result has invalid magic"});
  }
  {
    // Two columns announced with only 9 bytes after the count: 9 / 5 < 2.
    DqrBytes bytes;
    // Five is the smallest header, a kind byte and a u32 length of zero. The first column is
    // complete here, and the four bytes left cannot hold a second.
    bytes.u32(2).u8(1).u32(0).u32(0);
    cases.push_back({"column count over the bound", bytes.bytes(), truncated});
  }
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{7}}) {
    DqrBytes bytes;
    bytes.u32(1).column(kind, "k").u64(0);
    cases.push_back(
        {"column kind out of range", bytes.bytes(), "encoded DuckDB column type is invalid"});
  }
  {
    DqrBytes bytes;
    bytes.u32(1).u8(5).u32(1).u8(0xC0).u64(0);
    cases.push_back(
        {"column name not UTF-8", bytes.bytes(), "encoded DuckDB column name is not UTF-8"});
  }
  {
    DqrBytes bytes;
    // The name claims 50 bytes while only 13 follow: five of "short" and eight of row count.
    bytes.u32(1).u8(5).u32(50).raw("short").u64(0);
    cases.push_back({"column name past the end", bytes.bytes(), truncated});
  }
  {
    DqrBytes bytes;
    // A row without columns takes up no bytes, so the count has no cells to be measured against.
    // Even a count of 1 is expected to be refused when nothing follows.
    bytes.u32(0).u64(1);
    cases.push_back({"rows without columns over the bound", bytes.bytes(), truncated});
  }
  {
    DqrBytes bytes = with_one_boolean_column();
    bytes.u8(2);
    cases.push_back({"presence 2", bytes.bytes(), "encoded DuckDB null marker is invalid"});
  }
  {
    DqrBytes bytes = with_one_boolean_column();
    bytes.u8(1).u8(2);
    cases.push_back({"boolean 2", bytes.bytes(), "encoded DuckDB boolean is invalid"});
  }
  {
    DqrBytes bytes;
    bytes.u32(1).column(5, "t").u64(1).u8(1).u64(1).u8(0xFF);
    cases.push_back({"text not UTF-8", bytes.bytes(), "encoded DuckDB text is not UTF-8"});
  }
  {
    DqrBytes bytes;
    // Adding this length to a read position would wrap round to a small number and seem to fit, so
    // it has to be compared with the bytes left.
    bytes.u32(1).column(6, "b").u64(1).u8(1).u64(0xFFFF'FFFF'FFFF'FFFF);
    cases.push_back({"blob length that would wrap", bytes.bytes(), truncated});
  }
  {
    DqrBytes bytes;
    // Only the high eight of the sixteen bytes are present.
    bytes.u32(1).column(2, "i").u64(1).u8(1).u64(0);
    cases.push_back({"half a 128-bit integer", bytes.bytes(), truncated});
  }
  {
    DqrBytes bytes = with_one_boolean_column();
    // The first zero is the null cell that completes the row, and the second is left over.
    bytes.u8(0).u8(0);
    cases.push_back(
        {"one byte after the last row", bytes.bytes(), "encoded DuckDB result has trailing bytes"});
  }
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_duckdb_rows(row.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, row.message);
    EXPECT_EQ(decoded.error().code, 18);
  }
}

}  // namespace
}  // namespace tessoradb::app::integrator::duckdb_rows_test
