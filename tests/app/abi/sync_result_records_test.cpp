/*
 * Checks how a C++ sync result becomes a flat C record, and how a failed conversion is reported.
 * Cases call build_sync_result directly, then read the record's fields, list handles and text
 * buffer. Handles and buffer tokens come from process-wide counters, so a case provokes exhaustion
 * by moving a counter to its top, and the fixture restores it. The last case takes the same path
 * through a wrapped host hook, where a build failure has to arrive as a failed record because a
 * hook has no return value.
 */
#include "app/abi/sync_result_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "abi_test_support.hpp"
#include "app/abi/handle_registries.hpp"
#include "app/abi/string_lists.hpp"
#include "interface/lib/resource_tokens.hpp"

namespace tessoradb::app::abi {
namespace {

using abi_test::buffer_text;
using abi_test::take_reported;

Revision revision_with(std::uint8_t first) {
  Revision revision{};
  revision[0] = first;
  return revision;
}

// Cases that run the process-wide handle and buffer-token counters to
// exhaustion put back what they found, so that the cases run after them in
// the same process still get handles.
class ApplicationSyncResults : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_hooks::set_next_handle(handle_);
    interface::testing_hooks::set_next_resource_token(token_);
  }
  // Read when the fixture is constructed, before the body can move either counter; GoogleTest
  // builds a new fixture for each case.
  const std::uint64_t handle_ = testing_hooks::next_handle();
  const std::uint64_t token_ = interface::testing_hooks::next_resource_token();
};

// Gives an empty vector for handle 0 and for a handle that lookup does not find, so a test that
// must tell the two apart checks the handle itself.
std::vector<std::string> list_texts(std::uint64_t handle) {
  std::vector<std::string> texts;
  if (handle == 0) return texts;
  auto list = lookup_string_list(handle);
  if (list) texts = **list;
  return texts;
}

TEST_F(ApplicationSyncResults, EachOutcomeFillsItsFieldsAndNothingElse) {
  auto unchanged = build_sync_result(SyncResult{SyncResult::UpToDate{}}).value();
  EXPECT_EQ(unchanged.outcome, TESSORADB_SYNC_UNCHANGED_V1);
  EXPECT_EQ(unchanged.has_revision, 0u);
  // The embedded error record carries its size even when the outcome is not a failure.
  EXPECT_EQ(unchanged.error.size, 96u);

  auto at = build_sync_result(SyncResult{SyncResult::UpToDate{revision_with(4)}}).value();
  EXPECT_EQ(at.has_revision, 1u);
  EXPECT_EQ(at.revision[0], 4);

  auto published = build_sync_result(SyncResult{SyncResult::Published{revision_with(5)}}).value();
  EXPECT_EQ(published.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(published.has_revision, 1u);
  EXPECT_EQ(published.revision[0], 5);
  EXPECT_EQ(published.first_list, 0u);

  auto pulled =
      build_sync_result(SyncResult{SyncResult::Pulled{{"t1", "t2"}, {"q1"}, revision_with(6)}})
          .value();
  EXPECT_EQ(pulled.outcome, TESSORADB_SYNC_PULLED_V1);
  EXPECT_EQ(pulled.revision[0], 6);
  EXPECT_EQ(list_texts(pulled.first_list), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(list_texts(pulled.second_list), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(tessoradb_sync_result_release_v1(&pulled), 0);

  auto nothing_pulled =
      build_sync_result(SyncResult{SyncResult::Pulled{{}, {}, revision_with(7)}}).value();
  // Empty lists take no handle: both fields stay 0 rather than naming a registered list of length
  // zero.
  EXPECT_EQ(nothing_pulled.first_list, 0u);
  EXPECT_EQ(nothing_pulled.second_list, 0u);

  auto conflict =
      build_sync_result(SyncResult{SyncResult::Conflict{"lost the race", std::nullopt}}).value();
  EXPECT_EQ(conflict.outcome, TESSORADB_SYNC_CONFLICT_V1);
  EXPECT_EQ(conflict.has_revision, 0u);
  EXPECT_EQ(buffer_text(conflict.text), "lost the race");
  EXPECT_EQ(tessoradb_sync_result_release_v1(&conflict), 0);
  EXPECT_EQ(conflict.text.token, 0u);
  auto silent = build_sync_result(SyncResult{SyncResult::Conflict{"", revision_with(8)}}).value();
  EXPECT_EQ(silent.text.token, 0u);
  EXPECT_EQ(silent.has_revision, 1u);

  auto failed = build_sync_result(SyncResult{SyncResult::Failed{
                                      TessoraDBError{"gone", "storage_unavailable", "Retry.", 1}}})
                    .value();
  EXPECT_EQ(failed.outcome, TESSORADB_SYNC_FAILED_V1);
  EXPECT_EQ(failed.has_revision, 0u);
  // The embedded record reads and releases like any error record.
  auto reported = take_reported(failed.error);
  // The record's class is the C++ class plus one: 1 goes in and 2 comes out, which leaves 0 to
  // mean no error.
  EXPECT_EQ(reported.error_class, 2u);
  EXPECT_EQ(reported.code, "storage_unavailable");
  EXPECT_EQ(reported.message, "gone");
  EXPECT_EQ(tessoradb_sync_result_release_v1(&failed), 0);
}

TEST_F(ApplicationSyncResults, AFailedBuildLeavesNothingRegistered) {
  // Room for one more handle: the first list takes it, the second cannot.
  testing_hooks::set_next_handle(std::numeric_limits<std::uint64_t>::max() - 1);
  // The t1 list gets the value max - 1, and the q1 list then finds the counter at max, which is
  // refused.
  auto built = build_sync_result(SyncResult{SyncResult::Pulled{{"t1"}, {"q1"}, revision_with(1)}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "string list handle space is exhausted");
  EXPECT_EQ(built.error().error_class, 3);
  // The t1 list was registered before the failure, so the build has to take it back; the caller
  // has no record through which to release it.
  EXPECT_FALSE(lookup_string_list(std::numeric_limits<std::uint64_t>::max() - 1));
}

TEST_F(ApplicationSyncResults, AConflictWhoseTextCannotBeRegisteredIsAnInternalFailure) {
  interface::testing_hooks::set_next_resource_token(std::numeric_limits<std::uint64_t>::max());
  auto built = build_sync_result(SyncResult{SyncResult::Conflict{"lost", std::nullopt}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "buffer token space is exhausted");
  EXPECT_EQ(built.error().code, "internal_failure");
  EXPECT_EQ(built.error().hint, "Preserve the error details and report this failure.");
  EXPECT_EQ(built.error().error_class, 3);
  // An empty text needs no buffer.
  EXPECT_TRUE(build_sync_result(SyncResult{SyncResult::Conflict{"", std::nullopt}}));
}

// Holds copies of what the hook saw, since the hook releases the record before it returns.
struct SeenByHost {
  std::uint32_t outcome = 0;
  std::string message;
  std::uint32_t error_class = 0;
  int calls = 0;
};

void host_hook(void* user_data, TessoraDbSyncResultV1* result) {
  auto* seen = static_cast<SeenByHost*>(user_data);
  ++seen->calls;
  seen->outcome = result->outcome;
  seen->message = buffer_text(result->error.message);
  seen->error_class = result->error.error_class;
  // The hook owns the record it is given and releases it last, after the message has been copied
  // out of its buffer.
  tessoradb_sync_result_release_v1(result);
}

TEST_F(ApplicationSyncResults, TheHostHookGetsEachResultOrTheFailureToBuildIt) {
  SeenByHost seen;
  auto hook = wrap_sync_hook(HostSyncHook{host_hook, &seen});
  (*hook)(SyncResult{SyncResult::Published{revision_with(2)}});
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.outcome, TESSORADB_SYNC_PUBLISHED_V1);

  testing_hooks::set_next_handle(std::numeric_limits<std::uint64_t>::max());
  (*hook)(SyncResult{SyncResult::Pulled{{"t1"}, {}, revision_with(3)}});
  EXPECT_EQ(seen.calls, 2);
  // A pull went in, but its t1 list found no handle, so the hook gets a failed record with the
  // build error instead; C++ class 3 shows as 4.
  EXPECT_EQ(seen.outcome, TESSORADB_SYNC_FAILED_V1);
  EXPECT_EQ(seen.message, "string list handle space is exhausted");
  EXPECT_EQ(seen.error_class, 4u);
}

}  // namespace
}  // namespace tessoradb::app::abi
