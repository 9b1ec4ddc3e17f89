/*
 * Checks how lists of strings are handed out through the C interface as numeric handles. The tests
 * register lists with insert_string_list, read them through the C calls, then release them through
 * a result struct that holds the handles. A non-empty list can be read only until that release,
 * while handle zero stands for an empty list.
 */
#include "app/abi/string_lists.hpp"

#include <gtest/gtest.h>

#include <string>

#include "abi_test_support.hpp"
#include "app/abi/handle_registries.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

using abi_test::take_reported;

// Builds the string from the explicit length, with no need for a terminator, and copies the bytes
// so the result does not depend on the list staying registered.
std::string slice_string(const TessoraDbSliceV1& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data), slice.length);
}

TEST(ApplicationStringLists, AnEmptyListIsHandleZeroAndTakesNoNumber) {
  const auto before = testing_hooks::next_handle();
  EXPECT_EQ(insert_string_list({}).value(), 0u);
  EXPECT_EQ(testing_hooks::next_handle(), before);
  // Removing zero succeeds, unlike removing a released handle, so an empty list needs no special
  // case on release.
  EXPECT_TRUE(remove_string_list(0));
}

TEST(ApplicationStringLists, TextsAreCountedAndBorrowedUntilTheListGoes) {
  auto handle = insert_string_list({"tx-1", "", "tx-3"}).value();
  ASSERT_NE(handle, 0u);

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t count = 0;
  ASSERT_EQ(tessoradb_string_list_count_v1(handle, &count, &error), 0);
  EXPECT_EQ(count, 3u);

  TessoraDbSliceV1 value{};
  ASSERT_EQ(tessoradb_string_list_get_v1(handle, 0, &value, &error), 0);
  EXPECT_EQ(slice_string(value), "tx-1");
  // An empty text keeps its place: it counts towards the three and reads back as null data with
  // length 0.
  ASSERT_EQ(tessoradb_string_list_get_v1(handle, 1, &value, &error), 0);
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.length, 0u);

  // Three entries occupy indexes 0 to 2, so 3 is the first index out of bounds.
  ASSERT_EQ(tessoradb_string_list_get_v1(handle, 3, &value, &error), 1);
  auto reported = take_reported(error);
  EXPECT_EQ(reported.message, "string-list index is out of bounds");
  EXPECT_EQ(reported.hint, "Pass an existing index and retry.");
  EXPECT_EQ(value.data, nullptr);

  // The record that owns the list releases it; its handle is gone for good.
  TessoraDbSyncResultV1 result;
  tessoradb_sync_result_init_v1(&result);
  result.outcome = TESSORADB_SYNC_PULLED_V1;
  result.second_list = handle;
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  EXPECT_EQ(result.second_list, 0u);
  // Starting from 7 shows that the failing call itself writes the zero.
  count = 7;
  ASSERT_EQ(tessoradb_string_list_count_v1(handle, &count, &error), 1);
  EXPECT_EQ(count, 0u);
  reported = take_reported(error);
  EXPECT_EQ(reported.message, "string-list handle is invalid or released");
  EXPECT_EQ(reported.hint, "Use the list only until its owning result is released.");
  EXPECT_FALSE(remove_string_list(handle));
}

TEST(ApplicationStringLists, AConflictResolutionReleasesAllFourListsWhateverFails) {
  auto first = insert_string_list({"a"}).value();
  auto third = insert_string_list({"b", "c"}).value();
  TessoraDbConflictResolutionV1 resolution;
  tessoradb_conflict_resolution_init_v1(&resolution);
  resolution.first_transaction_ids = first;
  resolution.second_transaction_ids = 0;
  resolution.quarantined_transaction_ids = third + 1000;  // never registered
  resolution.third_transaction_ids = third;
  // The unknown handle turns the status to 1, yet both real lists must still be gone afterwards.
  EXPECT_EQ(tessoradb_conflict_resolution_release_v1(&resolution), 1);
  EXPECT_FALSE(lookup_string_list(first));
  EXPECT_FALSE(lookup_string_list(third));
  EXPECT_EQ(resolution.first_transaction_ids, 0u);
  EXPECT_EQ(resolution.size, 72u);
  // A repeated release returns 0 because the first one left no handle behind that could fail
  // again, not even the unknown one.
  EXPECT_EQ(tessoradb_conflict_resolution_release_v1(&resolution), 0);
}

}  // namespace
}  // namespace tessoradb::app::abi
