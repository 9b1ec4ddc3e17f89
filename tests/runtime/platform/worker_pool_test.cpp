#include "runtime/platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::platform {
namespace {

const std::string kName = "tessoradb_runtime-pool-probe-";

TEST(WorkerPool, ThreadsStartAsNeededAreNamedAndServeGroupAfterGroup) {
  std::mutex mutex;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  {
    WorkerPool pool(3, kName, "tdb-probe-");
    EXPECT_EQ(count_live_named_threads(kName + "0"), 0u) << "nothing starts before a job";
    for (int round = 0; round < 20; ++round) {
      // Three jobs that only end together: each needs its own thread.
      std::latch together(3);
      std::atomic<int> ran = 0;
      WorkerPool::Group group;
      for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(pool.run(group, [&] {
          together.arrive_and_wait();
          const std::lock_guard lock(mutex);
          names.insert(current_thread_name().value_or("unnamed"));
          threads.insert(std::this_thread::get_id());
          ++ran;
        }));
      }
      group.wait();
      EXPECT_EQ(ran.load(), 3) << "every job has ended when the group's wait returns";
    }
    // More jobs than threads wait their turn.
    std::atomic<int> ran = 0;
    WorkerPool::Group group;
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(pool.run(group, [&] { ++ran; }));
    group.wait();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(count_live_named_threads(kName + "2"), 1u) << "the threads are kept";
  }
  EXPECT_EQ(names, (std::set<std::string>{kName + "0", kName + "1", kName + "2"}));
  EXPECT_EQ(threads.size(), 3u) << "later groups reuse the same threads";
  EXPECT_EQ(count_live_named_threads(kName + "0"), 0u) << "destroying the pool joins them";
}

TEST(WorkerPool, ARefusedThreadDropsTheJobAndTheJobsHandedOutStillRun) {
  std::atomic<int> ran = 0;
  WorkerPool::Group group;  // outlives the pool: nobody waits on it before the pool goes
  {
    // Declared before the pool, so that it outlives the jobs the pool's
    // destruction still lets run.
    std::latch release(1);
    WorkerPool pool(2, kName, "tdb-probe-");
    testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
    const auto refused = pool.run(group, [&] { ++ran; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
    group.wait();
    EXPECT_EQ(ran.load(), 0) << "the refused job never runs";

    // The pool is still usable, and the jobs handed out before it is
    // destroyed run to their end.
    ASSERT_TRUE(pool.run(group, [&] {
      release.wait();
      ++ran;
    }));
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(pool.run(group, [&] { ++ran; }));
    release.count_down();
  }
  EXPECT_EQ(ran.load(), 6);
}

}  // namespace
}  // namespace tessoradb::runtime::platform
