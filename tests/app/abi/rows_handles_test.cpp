/*
 * Registers small results through the internal insert_rows and reads them back through the
 * exported C functions, to pin down what a host sees. Counts, names and values are checked first,
 * then refused reads and what they leave in their outputs, then handles that are zero or released.
 * The last test lets four threads read while the main thread releases the same handle. Each test
 * registers its own result and must release it itself, since the fixture looks after the error
 * record only.
 */
#include "app/abi/rows_handles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "abi_test_support.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

using abi_test::take_reported;
using integrator::SqlValue;

// Copies by length and not up to a terminator, so a NUL inside the bytes is kept: the text a, NUL,
// b comes back as three characters.
std::string lent_text(const std::uint8_t* data, std::uint64_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Two rows under three names; the second row is short, so only its first
// value is there to read.
std::uint64_t register_sample() {
  using namespace std::string_literals;
  // The values sit at the edges: the smallest 64-bit integer, a text with a NUL inside and an
  // empty blob. One column name is empty as well.
  std::vector<std::vector<SqlValue>> values{
      {SqlValue::integer(std::numeric_limits<std::int64_t>::min()), SqlValue::text("a\0b"s),
       SqlValue::blob({})},
      {SqlValue::boolean(true)},
  };
  return insert_rows(Rows({"id", "", "payload"}, std::move(values))).value();
}

// Keeps one error record for the test's own thread, made ready before the test and released after
// it.
class ApplicationRows : public ::testing::Test {
 protected:
  void SetUp() override { tessoradb_error_init_v1(&error); }
  void TearDown() override { tessoradb_error_release_v1(&error); }
  TessoraDbErrorV1 error;
};

TEST_F(ApplicationRows, CountsNamesAndValuesAreLentFromTheResult) {
  const auto rows = register_sample();
  std::uint64_t count = 99;
  ASSERT_EQ(tessoradb_rows_row_count_v1(rows, &count, &error), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(tessoradb_rows_column_name_count_v1(rows, &count, &error), 0);
  EXPECT_EQ(count, 3u);
  // Row 1 answers 1 although there are three names: this count is the row's own number of values,
  // not the width of the result.
  ASSERT_EQ(tessoradb_rows_column_count_v1(rows, 1, &count, &error), 0);
  EXPECT_EQ(count, 1u);

  TessoraDbSliceV1 name{};
  ASSERT_EQ(tessoradb_rows_column_name_v1(rows, 2, &name, &error), 0);
  EXPECT_EQ(lent_text(name.data, name.length), "payload");
  ASSERT_EQ(tessoradb_rows_column_name_v1(rows, 1, &name, &error), 0);
  // An empty name is lent as a null pointer with length 0, so a host must look at the length
  // before it uses the pointer.
  EXPECT_EQ(name.data, nullptr);
  EXPECT_EQ(name.length, 0u);

  // The same record takes every read in turn, so each call has to clear what the last one left.
  // The blob read shows it: integer_value must be 0 there, though the first read had put the
  // smallest integer in it.
  TessoraDbValueV1 value;
  ASSERT_EQ(tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), 0);
  EXPECT_EQ(value.kind, 3u);
  EXPECT_EQ(value.integer_value, std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(tessoradb_rows_value_v1(rows, 0, 1, &value, sizeof value, &error), 0);
  EXPECT_EQ(value.kind, 5u);
  EXPECT_EQ(lent_text(value.data, value.length), std::string("a\0b", 3));
  ASSERT_EQ(tessoradb_rows_value_v1(rows, 0, 2, &value, sizeof value, &error), 0);
  EXPECT_EQ(value.kind, 6u);
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.length, 0u);
  EXPECT_EQ(value.integer_value, 0);
  ASSERT_EQ(tessoradb_rows_value_v1(rows, 1, 0, &value, sizeof value, &error), 0);
  EXPECT_EQ(value.kind, 2u);
  EXPECT_EQ(value.boolean_value, 1u);
  EXPECT_EQ(value.size, 48u);

  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
}

TEST_F(ApplicationRows, ReadsOutsideTheResultAreRefusedAndLeaveTheOutputsInitial) {
  const auto rows = register_sample();
  std::uint64_t count = 7;
  EXPECT_EQ(tessoradb_rows_column_count_v1(rows, 2, &count, &error), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(take_reported(error).message, "row index is out of bounds");

  // Starts out pointing at real text, so a null pointer afterwards proves that the refused call
  // reset it.
  TessoraDbSliceV1 name{reinterpret_cast<const std::uint8_t*>("x"), 1};
  EXPECT_EQ(tessoradb_rows_column_name_v1(rows, 3, &name, &error), 1);
  EXPECT_EQ(name.data, nullptr);
  EXPECT_EQ(take_reported(error).message, "column index is out of bounds");

  // Past the rows, past a short row's values, and past the names.
  const std::uint64_t misses[][2] = {{2, 0}, {1, 1}, {0, 3}};
  for (const auto& miss : misses) {
    TessoraDbValueV1 value;
    // Holds a kind and a number before the call; the refusal must turn the record back into kind 1
    // with 0.0.
    value.kind = 4;
    value.real_value = 2.5;
    EXPECT_EQ(tessoradb_rows_value_v1(rows, miss[0], miss[1], &value, sizeof value, &error), 1);
    const auto reported = take_reported(error);
    EXPECT_EQ(reported.message, "row or column index is out of bounds");
    EXPECT_EQ(reported.hint, "Pass existing row and column indexes and retry.");
    EXPECT_EQ(reported.error_class, 1u);
    EXPECT_EQ(value.size, 48u);
    EXPECT_EQ(value.kind, 1u);
    EXPECT_EQ(value.real_value, 0.0);
  }

  // A wrong record size is refused before the record is touched.
  TessoraDbValueV1 untouched{};
  untouched.kind = 4;
  // Here 40 is passed instead of the record's 48 bytes. The call cannot know how much it may
  // write, so the kind set above has to stay 4.
  EXPECT_EQ(tessoradb_rows_value_v1(rows, 0, 0, &untouched, 40, &error), 1);
  EXPECT_EQ(take_reported(error).message, "SQL value output has the wrong structure size");
  EXPECT_EQ(untouched.kind, 4u);

  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
}

TEST_F(ApplicationRows, HandlesAreRefusedWhenZeroUnknownOrReleasedAndReleasedOnlyOnce) {
  const auto rows = register_sample();
  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);

  std::uint64_t count = 0;
  EXPECT_EQ(tessoradb_rows_row_count_v1(0, &count, &error), 1);
  auto reported = take_reported(error);
  EXPECT_EQ(reported.message, "rows handle must be nonzero");
  EXPECT_EQ(reported.hint, "Pass a live rows handle and retry.");
  EXPECT_EQ(tessoradb_rows_row_count_v1(rows, &count, &error), 1);
  EXPECT_EQ(take_reported(error).message, "rows handle is invalid or released");

  // Releasing 0 gives the same message as releasing a handle twice, while a read on 0 has a
  // message of its own.
  for (const std::uint64_t handle : {rows, std::uint64_t{0}}) {
    EXPECT_EQ(tessoradb_rows_release_v1(handle, &error), 1);
    reported = take_reported(error);
    EXPECT_EQ(reported.code, "invalid_argument");
    EXPECT_EQ(reported.message, "rows handle is invalid or released");
    EXPECT_EQ(reported.hint, "Release each live rows handle exactly once.");
  }

  // The handle is already released, yet the message is about the output: the null pointer is
  // checked before the handle is looked up.
  EXPECT_EQ(tessoradb_rows_row_count_v1(rows, nullptr, &error), 1);
  EXPECT_EQ(take_reported(error).message, "row count output is null");
}

// Reads on several threads share the value; the release waits for none of
// them and frees the value once the last read returns.
TEST_F(ApplicationRows, ConcurrentReadsAndAReleaseDoNotDisturbEachOther) {
  const auto rows = register_sample();
  std::vector<std::thread> readers;
  for (int thread = 0; thread < 4; ++thread) {
    readers.emplace_back([rows] {
      // Each thread has its own error record, because a failed call writes to the record it is
      // given.
      TessoraDbErrorV1 own;
      tessoradb_error_init_v1(&own);
      for (int round = 0; round < 2000; ++round) {
        TessoraDbValueV1 value;
        if (tessoradb_rows_value_v1(rows, 0, 1, &value, sizeof value, &own) == 0) {
          // Only the length in the thread's own record is checked. The lent bytes are left alone,
          // since the release may free them as soon as the read has returned.
          EXPECT_EQ(value.length, 3u);
        } else {
          EXPECT_EQ(take_reported(own).message, "rows handle is invalid or released");
        }
      }
    });
  }
  // May run before, between or after the reads, so both branches above are correct outcomes.
  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace tessoradb::app::abi
