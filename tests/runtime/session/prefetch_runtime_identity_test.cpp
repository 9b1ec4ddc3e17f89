/*
 * Draws identities from one counter shared by all threads: first alone, then from four threads at
 * once, then at the top of the 64-bit range. The testing setter stores the last identity given
 * out, so the next draw is one higher.
 */
#include "runtime/session/prefetch_runtime_identity.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

TEST(PrefetchRuntimeIdentity, IdentitiesAreUniqueAcrossThreadsAndEndAtTheLargestValue) {
  set_last_prefetch_runtime_identity_for_testing(0);
  EXPECT_EQ(next_prefetch_runtime_identity().value(), 1u);

  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      for (int n = 0; n < 1000; ++n) mine.push_back(next_prefetch_runtime_identity().value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> unique;
  for (const auto& mine : drawn) unique.insert(mine.begin(), mine.end());
  // Four threads of 1000 draws follow the 1 already taken, so 4000 distinct values from 2 to 4001
  // leave no gap or repeat.
  EXPECT_EQ(unique.size(), 4000u);
  EXPECT_EQ(*unique.begin(), 2u);
  EXPECT_EQ(*unique.rbegin(), 4001u);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  set_last_prefetch_runtime_identity_for_testing(kMax - 1);
  EXPECT_EQ(next_prefetch_runtime_identity().value(), kMax);
  // The second attempt shows that exhaustion lasts and the counter does not wrap round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TDB_ASSERT_ERROR(next_prefetch_runtime_identity(), ErrorKind::InternalFailure,
                     "prefetch runtime identity space is exhausted");
  }
  set_last_prefetch_runtime_identity_for_testing(0);
}

}  // namespace
}  // namespace tessoradb::runtime
