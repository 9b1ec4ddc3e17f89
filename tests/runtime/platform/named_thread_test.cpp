/*
 * Checks that a thread started here carries two names: a full one that its body reads back and a
 * registry counts, and a short alias given to the kernel. Bodies store what they see in locals
 * captured by reference, and the tests read those after join, which orders the accesses. The
 * refusal test arms a start failure first, then starts a second thread to show that the failure is
 * used up.
 */
#include "runtime/platform/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <string>
#include <system_error>

namespace tessoradb::runtime::platform {
namespace {

std::string kernel_name_of_current_thread() {
  // Linux thread names fit in 16 bytes with the terminator, so 32 leaves room to spare.
  char name[32] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(NamedThread, BodySeesItsFullNameAndTheKernelSeesTheAlias) {
  std::optional<std::string> seen_full;
  std::string seen_kernel;
  auto thread = start_named_thread({"tessoradb_runtime-test-worker", "tdb-test"}, [&] {
    seen_full = current_thread_name();
    seen_kernel = kernel_name_of_current_thread();
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().message();
  thread->join();
  EXPECT_EQ(seen_full, "tessoradb_runtime-test-worker");
  EXPECT_EQ(seen_kernel, "tdb-test");
}

TEST(NamedThread, ThreadsNotStartedHereHaveNoName) {
  EXPECT_EQ(current_thread_name(), std::nullopt);
  // Holds a value at first, so the nullopt expected below must come from the call inside the
  // thread.
  std::optional<std::string> seen = "unset";
  std::thread plain([&] { seen = current_thread_name(); });
  plain.join();
  EXPECT_EQ(seen, std::nullopt);
}

TEST(NamedThread, RegistryListsEachLiveThreadUntilItsBodyReturns) {
  const std::string name = "tessoradb_runtime-registry-probe";
  // Counts the two bodies and this thread: once it opens, both bodies are running, and `release`
  // keeps them alive while the registry is read.
  std::latch both_running(3);
  std::latch release(1);
  auto body = [&] {
    both_running.count_down();
    release.wait();
  };
  auto first = start_named_thread({name, "tdb-probe"}, body);
  auto second = start_named_thread({name, "tdb-probe"}, body);
  ASSERT_TRUE(first && second);
  both_running.arrive_and_wait();

  EXPECT_EQ(count_live_named_threads(name), 2U);
  const auto live = live_named_threads();
  // The list has one entry per thread, not per name, so the shared name appears twice.
  EXPECT_EQ(std::count(live.begin(), live.end(), name), 2);

  release.count_down();
  first->join();
  second->join();
  EXPECT_EQ(count_live_named_threads(name), 0U);
}

TEST(NamedThread, AnAliasTooLongForTheKernelIsCutNotRefused) {
  std::string seen_kernel;
  std::optional<std::string> seen_full;
  // Sixteen bytes: one more than the kernel keeps.
  auto thread = start_named_thread({"tessoradb_runtime-long-alias", "tdb-0123456789ab"}, [&] {
    seen_full = current_thread_name();
    seen_kernel = kernel_name_of_current_thread();
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen_full, "tessoradb_runtime-long-alias");
  // The first 15 bytes remain and the final "b" is dropped.
  EXPECT_EQ(seen_kernel, "tdb-0123456789a");
}

TEST(NamedThread, AStartTheSystemRefusesReportsItsReasonAndDropsTheBodyUnrun) {
  testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  bool ran = false;
  auto thread =
      start_named_thread({"tessoradb_runtime-refused", "tdb-refused"}, [&] { ran = true; });
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_FALSE(ran);
  // A refused start must leave no entry behind, or the name would go on counting as live.
  EXPECT_EQ(count_live_named_threads("tessoradb_runtime-refused"), 0U);

  // The failure was for one start only.
  auto next = start_named_thread({"tessoradb_runtime-refused", "tdb-refused"}, [&] { ran = true; });
  ASSERT_TRUE(next.has_value());
  next->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessoradb::runtime::platform
