#include "app/sdk/rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/sdk/analytical_value.hpp"

namespace tessoradb::app::rows_test {
namespace {

using integrator::Bytes;

SqlValue integer(std::int64_t value) {
  return SqlValue::integer(value);
}

TEST(RowsTest, RowsShareOneListOfColumnNamesAndCompareByValuesAlone) {
  const Rows rows({"id", "name"}, {{integer(1), "a"}, {integer(2), "b"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(&rows[0].columns(), &rows[1].columns());
  EXPECT_EQ(&rows[0].columns(), &rows.columns());
  EXPECT_EQ(rows, (std::vector<std::vector<SqlValue>>{{integer(1), "a"}, {integer(2), "b"}}));
  EXPECT_FALSE(rows == (std::vector<std::vector<SqlValue>>{{integer(1), "a"}}));
  EXPECT_EQ(rows[1], (std::vector<SqlValue>{integer(2), "b"}));

  const Rows renamed({"x", "y"}, {{integer(1), "a"}, {integer(2), "b"}});
  EXPECT_EQ(rows[0], renamed[0]);

  const Rows empty;
  EXPECT_TRUE(empty.columns().empty());
  EXPECT_TRUE(empty.empty());
}

TEST(RowsTest, ValuesAreReadOnlyWhereBothAValueAndAColumnExist) {
  // One column but two values: the second value has no column to be read by.
  const Rows rows({"only"}, {{integer(7), integer(8)}, {}});
  ASSERT_NE(rows[0].value(0), nullptr);
  EXPECT_EQ(*rows[0].value(0), integer(7));
  EXPECT_EQ(rows[0].value(1), nullptr);
  EXPECT_EQ(rows[0].value(ColumnIndex(std::size_t{1})), nullptr);
  EXPECT_EQ(rows[1].value(0), nullptr);
  EXPECT_EQ(rows[0].values().size(), 2u);
}

TEST(RowsTest, ColumnNamesResolveToTheRightmostExactMatch) {
  const Rows rows({"a", "A", "a", "b"}, {{integer(1), integer(2), integer(3), integer(4)}});
  EXPECT_EQ(ColumnIndex("a").position(rows.columns()), 2u);
  EXPECT_EQ(ColumnIndex("A").position(rows.columns()), 1u);
  EXPECT_EQ(ColumnIndex("c").position(rows.columns()), std::nullopt);
  EXPECT_EQ(ColumnIndex(std::size_t{9}).position(rows.columns()), 9u);
  EXPECT_EQ(*rows[0].value(ColumnIndex("a")), integer(3));
  EXPECT_EQ(rows[0].value(ColumnIndex("c")), nullptr);
}

TEST(RowsTest, DescribeShowsPositionsAndQuotedEscapedNames) {
  EXPECT_EQ(ColumnIndex(std::size_t{12}).describe(), "12");
  EXPECT_EQ(ColumnIndex("plain").describe(), "\"plain\"");
  EXPECT_EQ(ColumnIndex(std::string("q\"b\\n\nt\t\x01", 9)).describe(),
            "\"q\\\"b\\\\n\\nt\\t\\u{1}\"");
  EXPECT_EQ(ColumnIndex("caf\xc3\xa9").describe(), "\"caf\xc3\xa9\"");
}

TEST(RowsTest, TypedReadsConvertOnlyMatchingVariants) {
  const Bytes blob{1, 2, 3};
  const Rows rows({"t", "b", "n", "i"},
                  {{SqlValue::text("hi"), SqlValue::blob(blob), SqlValue::null(), integer(5)}});
  const Row& row = rows[0];
  EXPECT_EQ(row.get<std::string>("t"), "hi");
  EXPECT_EQ(row.get<Bytes>("t"), std::nullopt);
  EXPECT_EQ(row.get<Bytes>("b"), blob);
  EXPECT_EQ(row.get<std::string>("b"), std::nullopt);
  EXPECT_EQ(row.get<std::string>("n"), std::nullopt);
  EXPECT_EQ(row.get<SqlValue>("n"), SqlValue::null());
  EXPECT_EQ(row.get<SqlValue>("i"), integer(5));
  EXPECT_EQ(row.get<SqlValue>("missing"), std::nullopt);
}

TEST(RowsTest, IntoValuesKeepsEveryRowAndClientResultsMoveIn) {
  integrator::SqliteRows result;
  result.columns = {"v"};
  result.rows = {{integer(1)}, {integer(2), integer(3)}};
  Rows rows(std::move(result));
  EXPECT_EQ(rows.columns(), (ColumnNames{"v"}));
  EXPECT_EQ(std::move(rows).into_values(),
            (std::vector<std::vector<SqlValue>>{{integer(1)}, {integer(2), integer(3)}}));
}

TEST(AnalyticalValueTest, IntegersConvertOnlyInsideTheSignedSixtyFourBitRange) {
  using Signed = integrator::DuckDbSignedInteger;
  using Unsigned = integrator::DuckDbUnsignedInteger;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    integrator::DuckDbValue value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {Signed(kMin), kMin},
      {Signed(kMax), kMax},
      {Signed(kMax) + 1, std::nullopt},
      {Signed(kMin) - 1, std::nullopt},
      {Unsigned(kMax), kMax},
      {Unsigned(kMax) + 1, std::nullopt},
      {Unsigned(0), 0},
  };
  for (const auto& entry : cases) {
    const auto converted = analytical_value(entry.value);
    if (entry.expected) {
      ASSERT_TRUE(converted.has_value());
      EXPECT_EQ(*converted, SqlValue::integer(*entry.expected));
    } else {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error().code, "invalid_state");
      EXPECT_EQ(converted.error().error_class, 0);
      EXPECT_EQ(converted.error().message,
                "an analytical result value does not fit this SDK's integer type");
    }
  }
}

TEST(AnalyticalValueTest, OtherVariantsConvertAsTheyAre) {
  EXPECT_EQ(*analytical_value(std::monostate{}), SqlValue::null());
  EXPECT_EQ(*analytical_value(true), SqlValue::boolean(true));
  EXPECT_EQ(*analytical_value(2.5), SqlValue::real(2.5));
  EXPECT_EQ(*analytical_value(std::string("x")), SqlValue::text("x"));
  EXPECT_EQ(*analytical_value(integrator::DuckDbBlob{{9, 8}}), SqlValue::blob({9, 8}));
}

}  // namespace
}  // namespace tessoradb::app::rows_test
