#include "runtime/platform/thread_identity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tessoradb::runtime::platform {
namespace {

TEST(ThreadIdentity, StableOnOneThreadAndNeverZero) {
  const ThreadIdentity first = current_thread_identity();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(current_thread_identity(), first);
}

// Threads started one after another usually get the same std::thread::id
// back; their identities must still all differ.
TEST(ThreadIdentity, NeverReusedByLaterThreads) {
  std::set<ThreadIdentity> seen{current_thread_identity()};
  for (int i = 0; i < 64; ++i) {
    ThreadIdentity identity = 0;
    std::thread([&identity] { identity = current_thread_identity(); }).join();
    EXPECT_TRUE(seen.insert(identity).second) << "identity reused: " << identity;
  }
}

}  // namespace
}  // namespace tessoradb::runtime::platform
