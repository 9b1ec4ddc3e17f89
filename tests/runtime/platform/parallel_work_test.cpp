/*
 * Runs a counting body through run_parallel for several item and helper counts, and checks that
 * each index ran once and that no helper is still registered when the call returns.
 */
#include "runtime/platform/parallel_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <system_error>
#include <vector>

#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::platform {
namespace {

TEST(ParallelWork, EveryIndexRunsExactlyOnceWhateverTheHelpers) {
  struct Row {
    std::size_t count;
    std::size_t helpers;
    bool refuse_a_thread;
  };
  const Row rows[] = {{0, 3, false},   {1, 3, false},  {2, 0, false},
                      {1000, 3, false}, {1000, 7, false}, {1000, 3, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.count << " items, " << row.helpers << " helpers");
    // Refuses one start only; the items must still all run without that helper.
    if (row.refuse_a_thread) testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
    std::vector<std::atomic<int>> calls(row.count);
    run_parallel(row.count, row.helpers, [&](std::size_t i) noexcept { calls[i].fetch_add(1); });
    // A skipped index would read 0 here, one handed out twice 2.
    for (std::size_t i = 0; i < row.count; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
    EXPECT_EQ(count_live_named_threads(kParallelWorkThreadName.full), 0u);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::platform
