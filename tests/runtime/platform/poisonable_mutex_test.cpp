#include "runtime/platform/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace tessoradb::runtime {
namespace {

void throw_while_holding(PoisonableMutex& mutex) {
  auto guard = mutex.lock();
  throw std::runtime_error("left halfway");
}

TEST(PoisonableMutex, AHolderLeftByAnExceptionPoisonsItUntilCleared) {
  PoisonableMutex mutex;
  EXPECT_FALSE(mutex.is_poisoned());
  { EXPECT_FALSE(mutex.lock().poisoned()); }

  EXPECT_THROW(throw_while_holding(mutex), std::runtime_error);
  EXPECT_TRUE(mutex.is_poisoned());
  {
    auto guard = mutex.lock();
    EXPECT_TRUE(guard.poisoned());
  }
  // A later holder that leaves normally does not lift the mark.
  EXPECT_TRUE(mutex.is_poisoned());

  mutex.clear_poison();
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock().poisoned());
}

TEST(PoisonableMutex, NormalAndEarlyReleasesDoNotPoison) {
  PoisonableMutex mutex;
  {
    auto guard = mutex.lock();
    guard.unlock();
    guard.unlock();  // Harmless twice.
  }
  { auto guard = mutex.lock(); }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, AnExceptionAfterAnEarlyReleaseDoesNotPoison) {
  PoisonableMutex mutex;
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        guard.unlock();
        throw std::runtime_error("after the release");
      },
      std::runtime_error);
  EXPECT_FALSE(mutex.is_poisoned());
}

// Takes the mutex in its destructor, which runs while another exception
// unwinds: that exception was in flight before the guard existed.
struct LocksOnDestruction {
  PoisonableMutex& mutex;
  ~LocksOnDestruction() { auto guard = mutex.lock(); }
};

TEST(PoisonableMutex, AGuardMadeDuringUnwindingOnlyCountsLaterExceptions) {
  PoisonableMutex mutex;
  EXPECT_THROW(
      {
        LocksOnDestruction locker{mutex};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, GuardWaitsOnAConditionVariable) {
  PoisonableMutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::thread producer([&] {
    {
      auto guard = mutex.lock();
      ready = true;
    }
    changed.notify_all();
  });
  {
    auto guard = mutex.lock();
    guard.wait(changed, [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  producer.join();
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, TryLockNeverWaitsAndReportsPoison) {
  PoisonableMutex mutex;
  {
    auto held = mutex.lock();
    // Another thread must not get it while it is held, and must not wait.
    bool taken = true;
    std::thread other([&] { taken = mutex.try_lock().has_value(); });
    other.join();
    EXPECT_FALSE(taken);
  }
  {
    auto taken = mutex.try_lock();
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->poisoned());
  }

  // A tried guard left by an exception poisons like any other.
  EXPECT_THROW(
      {
        auto taken = mutex.try_lock();
        throw std::runtime_error("left halfway");
      },
      std::runtime_error);
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->poisoned());
}

}  // namespace
}  // namespace tessoradb::runtime
