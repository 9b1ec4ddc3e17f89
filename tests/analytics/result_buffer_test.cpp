/*
 * Checks the exact bytes encode_result writes for a query result, and the results it refuses to
 * encode. The expected buffers are put together by hand: the four bytes DQR1, a 32-bit column
 * count, an entry per column (kind code, 32-bit name length, name), a 64-bit row count, then the
 * values row by row. Numbers are written most significant byte first. A value starts with a
 * presence byte, 1 before its payload or 0 for null with nothing after it. Both tests walk a table
 * of cases, with a trace naming the one that failed.
 */
#include "analytics/result_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessoradb::analytics {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The prefix is added here, so a case lists what follows it, in buffer order: column count, column
// entries, row count, values.
Bytes dqr1_bytes(std::initializer_list<Bytes> parts) {
  Bytes out{'D', 'Q', 'R', '1'};
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The parentheses pick the count-and-value constructor; braces would mean a list of two elements.
Bytes repeated(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

// Joins without the prefix, so one value can be built from pieces: {1}, seven zeros and {3, 'h',
// 0xc3, 0xa9} make a presence byte, the 64-bit length 3 and three bytes.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Every value becomes a row of its own, so {true, false} gives two rows. The kind is not compared
// with the values, which lets the refusal test build mismatched columns.
DuckDbQueryResult one_column(DuckDbColumnKind kind, std::vector<DuckDbValue> values) {
  DuckDbQueryResult result;
  result.columns.push_back({"c", kind});
  for (auto& value : values) result.rows.push_back({std::move(value)});
  return result;
}

// The column entry of a one-column result named "c" of `code`.
Bytes column_c(std::uint8_t code) { return {0, 0, 0, 1, code, 0, 0, 0, 1, 'c'}; }

// Fills just the lowest of the eight bytes, so it can express at most 255 rows.
Bytes row_count(std::uint8_t count) { return {0, 0, 0, 0, 0, 0, 0, count}; }

TEST(ResultBufferTest, EncodesEachKindByteForByte) {
  // In two's complement -1 is sixteen 0xff bytes, the same payload as the unsigned maximum; the
  // column code, 2 or 3, tells them apart.
  const DuckDbSigned minus_one = -1;
  const DuckDbUnsigned unsigned_max = std::numeric_limits<DuckDbUnsigned>::max();
  struct Case {
    const char* name;
    DuckDbQueryResult result;
    Bytes expected;
  };
  DuckDbQueryResult no_rows;
  no_rows.columns = {{"id", DuckDbColumnKind::Signed}, {"name", DuckDbColumnKind::Text}};
  DuckDbQueryResult no_columns;
  // Empty rows add no bytes of their own, yet the row count must still say 3.
  no_columns.rows = {{}, {}, {}};

  const Case cases[] = {
      {"columns without rows", no_rows,
       dqr1_bytes({{0, 0, 0, 2}, {2, 0, 0, 0, 2, 'i', 'd'}, {5, 0, 0, 0, 4, 'n', 'a', 'm', 'e'},
                   row_count(0)})},
      {"rows without columns", no_columns, dqr1_bytes({{0, 0, 0, 0}, row_count(3)})},
      {"signed -1", one_column(DuckDbColumnKind::Signed, {minus_one}),
       dqr1_bytes({column_c(2), row_count(1), {1}, repeated(16, 0xff)})},
      {"signed 1", one_column(DuckDbColumnKind::Signed, {DuckDbSigned{1}}),
       dqr1_bytes({column_c(2), row_count(1), {1}, repeated(15, 0), {1}})},
      {"signed minimum",
       one_column(DuckDbColumnKind::Signed,
                  {static_cast<DuckDbSigned>(static_cast<DuckDbUnsigned>(1) << 127)}),
       dqr1_bytes({column_c(2), row_count(1), {1, 0x80}, repeated(15, 0)})},
      {"unsigned maximum", one_column(DuckDbColumnKind::Unsigned, {unsigned_max}),
       dqr1_bytes({column_c(3), row_count(1), {1}, repeated(16, 0xff)})},
      {"unsigned upper half",
       one_column(DuckDbColumnKind::Unsigned, {static_cast<DuckDbUnsigned>(1) << 64}),
       dqr1_bytes({column_c(3), row_count(1), {1}, repeated(7, 0), {1}, repeated(8, 0)})},
      {"double 1.0", one_column(DuckDbColumnKind::Double, {1.0}),
       dqr1_bytes({column_c(4), row_count(1), {1, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}})},
      {"booleans", one_column(DuckDbColumnKind::Boolean, {true, false}),
       dqr1_bytes({column_c(1), row_count(2), {1, 1}, {1, 0}})},
      {"null blob", one_column(DuckDbColumnKind::Blob, {DuckDbNull{}}),
       dqr1_bytes({column_c(6), row_count(1), {0}})},
      {"empty text", one_column(DuckDbColumnKind::Text, {std::string()}),
       dqr1_bytes({column_c(5), row_count(1), {1}, repeated(8, 0)})},
      {"text and blob",
       [] {
         DuckDbQueryResult result;
         result.columns = {{"t", DuckDbColumnKind::Text}, {"b", DuckDbColumnKind::Blob}};
         // Lengths count bytes, not characters: the text is two characters but three bytes. The
         // blob's leading zero byte must survive too.
         result.rows = {{std::string("h\xc3\xa9"), Bytes{0x00, 0xff}}};
         return result;
       }(),
       dqr1_bytes({{0, 0, 0, 2}, {5, 0, 0, 0, 1, 't'}, {6, 0, 0, 0, 1, 'b'}, row_count(1),
                   joined({{1}, repeated(7, 0), {3, 'h', 0xc3, 0xa9}}),
                   joined({{1}, repeated(7, 0), {2, 0x00, 0xff}})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_result(c.result);
    // Stops the test before the dereference below, which needs a value to be present.
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(*encoded, c.expected);
  }
}

TEST(ResultBufferTest, RefusesResultsItCannotDescribe) {
  struct Case {
    const char* name;
    DuckDbQueryResult result;
    const char* message;
  };
  DuckDbQueryResult narrow_row;
  narrow_row.columns = {{"a", DuckDbColumnKind::Signed}, {"b", DuckDbColumnKind::Signed}};
  // The first row fits and the second is one value short, so the width check has to reach past the
  // first row.
  narrow_row.rows = {{DuckDbSigned{1}, DuckDbSigned{2}}, {DuckDbSigned{3}}};
  DuckDbQueryResult values_without_columns;
  // Even a lone null is one value too many for zero columns, whereas the empty rows of the
  // encoding test are accepted.
  values_without_columns.rows = {{DuckDbNull{}}};

  // Kinds must match exactly, with no conversion: an unsigned 1 is refused in a signed column
  // although the number would fit.
  const Case cases[] = {
      {"a row narrower than the columns", narrow_row,
       "DuckDB result row does not match its column count"},
      {"values in a result without columns", values_without_columns,
       "DuckDB result row does not match its column count"},
      {"a double in a signed column", one_column(DuckDbColumnKind::Signed, {2.5}),
       "DuckDB result value does not match its column type"},
      {"unsigned in a signed column",
       one_column(DuckDbColumnKind::Signed, {DuckDbUnsigned{1}}),
       "DuckDB result value does not match its column type"},
      {"text in a blob column", one_column(DuckDbColumnKind::Blob, {std::string("x")}),
       "DuckDB result value does not match its column type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_result(c.result);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind(), runtime::ErrorKind::ExecutionEngine);
    EXPECT_EQ(encoded.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tessoradb::analytics
