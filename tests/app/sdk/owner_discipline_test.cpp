/*
 * Checks the rules that keep operations on one database apart. lock_operation hands out a guard or
 * an error, and the lock is held for as long as the guard lives. PendingTimeout keeps a value
 * until one application of it succeeds. refuse_inside_own_sync_hook turns away a session used from
 * its own hook, which the last test shows with a real session and driver.
 */
#include "app/sdk/owner_discipline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "app/integrator/auto_sync_control.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/raw_sessions.hpp"

namespace tessoradb::app::owner_discipline_test {
namespace {

TEST(OperationLockTest, ASecondOperationWaitsForTheFirst) {
  OperationLock lock;
  std::atomic<bool> second_entered{false};
  // Declared outside the block so that it can be joined after the guard is gone. Joining while the
  // guard is held would wait forever, since the thread is itself waiting for the lock.
  std::thread second;
  {
    auto guard = lock_operation(lock);
    ASSERT_TRUE(guard.has_value());
    second = std::thread([&] {
      auto inner = lock_operation(lock);
      ASSERT_TRUE(inner.has_value());
      second_entered = true;
    });
    // Gives the second thread time to reach the lock before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_entered.load());
  }
  second.join();
  EXPECT_TRUE(second_entered.load());
}

TEST(OperationLockTest, AnOperationThatFailsUnexpectedlyPoisonsTheLockForGood) {
  OperationLock lock;
  try {
    auto guard = lock_operation(lock);
    ASSERT_TRUE(guard.has_value());
    // The exception leaves the scope while the guard is alive, and this marks the lock as
    // poisoned.
    throw std::runtime_error("unexpected");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  // The second attempt shows that a refusal does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = lock_operation(lock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "internal_failure");
    EXPECT_EQ(refused.error().error_class, 3);
    EXPECT_EQ(refused.error().message, "tessoradb operation lock is poisoned");
  }
}

TEST(OperationLockTest, AnErrorReturnedUnderTheLockDoesNotPoisonIt) {
  OperationLock lock;
  const auto operation = [&]() -> Result<void> {
    auto guard = lock_operation(lock);
    if (!guard) return std::unexpected(guard.error());
    // An error returned as a value leaves the scope normally, so the guard just releases the lock.
    return std::unexpected(TessoraDBError{"failed", "sqlite_error", "", 0});
  };
  EXPECT_FALSE(operation().has_value());
  EXPECT_FALSE(lock.poisoned());
  EXPECT_TRUE(lock_operation(lock).has_value());
}

TEST(PendingTimeoutTest, AFailedApplicationKeepsTheTimeoutForTheNextOperation) {
  PendingTimeout pending(250);
  int calls = 0;
  const auto failing = [&](std::uint64_t milliseconds) -> Result<void> {
    ++calls;
    EXPECT_EQ(milliseconds, 250u);
    return std::unexpected(TessoraDBError{"busy", "database_busy", "", 1});
  };
  const auto succeeding = [&](std::uint64_t) -> Result<void> {
    ++calls;
    return {};
  };
  EXPECT_FALSE(pending.apply_with(failing).has_value());
  EXPECT_EQ(pending.pending(), 250u);
  EXPECT_TRUE(pending.apply_with(succeeding).has_value());
  EXPECT_EQ(pending.pending(), std::nullopt);
  // Nothing is pending any more, so the callback is not run and the call succeeds. The count
  // therefore stays at 2.
  EXPECT_TRUE(pending.apply_with(failing).has_value());
  EXPECT_EQ(calls, 2);
}

TEST(SyncHookRefusalTest, OutsideAnyHookNothingIsRefused) {
  EXPECT_TRUE(refuse_inside_own_sync_hook(1).has_value());
  EXPECT_TRUE(refuse_inside_own_sync_hook(0).has_value());
}

// The hook runs inside a step of the driver, which an operation of the same
// database may hold its lock to wait for: from there, every operation of that
// database is refused at once instead of waiting for its lock forever.
using SyncHookThread = integrator::raw_sessions::RawSessions;

TEST_F(SyncHookThread, OnlyTheReportingSessionIsRefusedAndOnlyOnTheDriverThread) {
  const auto& api = integrator::native_runtime_api();
  const std::uint64_t session = open_session("hooked");
  std::mutex mutex;
  std::condition_variable seen;
  // Empty until the hook has run, which lets the wait below use it as its condition.
  std::optional<Result<void>> own;
  std::optional<Result<void>> other;
  integrator::AutoSyncObserver observer([&](const integrator::SyncStatus&) {
    // Both answers must be computed here, on the thread that runs the hook, because the refusal
    // depends on the calling thread.
    auto refused = refuse_inside_own_sync_hook(session);
    auto admitted = refuse_inside_own_sync_hook(session + 1);
    std::lock_guard lock(mutex);
    own.emplace(std::move(refused));
    other.emplace(std::move(admitted));
    seen.notify_all();
  });
  // Declared after everything the hook captures by reference, so it is destroyed before those
  // variables.
  integrator::AutoSyncDriverSlot slot(api, observer);
  ASSERT_TRUE(execute(session, "CREATE TABLE t(v)"));
  ASSERT_TRUE(integrator::set_sync_policy(api, session, slot, integrator::SyncPolicy{}));
  {
    std::unique_lock lock(mutex);
    // The condition also covers a report that came before the wait began.
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(20), [&] { return own.has_value(); }));
    ASSERT_FALSE(own->has_value());
    EXPECT_EQ(own->error().code, "invalid_state");
    EXPECT_EQ(own->error().error_class, 0);
    EXPECT_EQ(own->error().message,
              "a database cannot be used from inside its own synchronisation hook");
    EXPECT_TRUE(other->has_value());
  }
  // The mutex is already released here, so a hook still running can finish.
  ASSERT_TRUE(slot.stop());
  // The same session is accepted on the test's own thread.
  EXPECT_TRUE(refuse_inside_own_sync_hook(session).has_value());
}

}  // namespace
}  // namespace tessoradb::app::owner_discipline_test
