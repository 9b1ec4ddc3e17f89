#include "runtime/capture/wal_index_coordinator.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessoradb::runtime {
namespace {

constexpr int kLockShared = SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
constexpr int kLockExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
constexpr int kUnlockShared = SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED;
constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
constexpr std::int64_t kRegion = 32768;

// Two stand-ins for open main database files.
const int file_a_storage = 0;
const int file_b_storage = 0;
const WalIndexFile kA = &file_a_storage;
const WalIndexFile kB = &file_b_storage;

ShmLockReply lock(WalIndexCoordinator& coordinator, WalIndexFile file, std::int64_t offset,
                  std::int64_t n, int flags) {
  auto reply = coordinator.lock(file, offset, n, flags);
  EXPECT_TRUE(reply.has_value()) << reply.error().message();
  return reply.value_or(ShmLockReply::Refused);
}

TEST(WalIndexCoordinator, MappingWithoutExtendOnAFreshCoordinatorAttachesNothing) {
  WalIndexCoordinator coordinator;
  auto address = coordinator.map(kA, 0, kRegion, false);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, nullptr);
  EXPECT_FALSE(coordinator.has_regions().value());
  coordinator.with_state([](WalIndexState& state) { EXPECT_TRUE(state.attached.empty()); });
}

TEST(WalIndexCoordinator, FilesShareRegionsAndExtensionFillsTheGapWithZeros) {
  WalIndexCoordinator coordinator;
  auto first = coordinator.map(kA, 0, kRegion, true);
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  (*first)[5] = std::byte{0x7f};
  auto same = coordinator.map(kB, 0, kRegion, false);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *first);
  EXPECT_EQ((*same)[5], std::byte{0x7f});

  auto third = coordinator.map(kB, 2, kRegion, true);
  ASSERT_TRUE(third.has_value() && *third != nullptr);
  auto second = coordinator.map(kA, 1, kRegion, false);
  ASSERT_TRUE(second.has_value() && *second != nullptr);
  for (auto* region : {*second, *third}) {
    EXPECT_TRUE(
        std::all_of(region, region + kRegion, [](std::byte b) { return b == std::byte{0}; }));
  }
  // Growing never moved the first region.
  EXPECT_EQ(coordinator.map(kA, 0, kRegion, false).value(), *first);
}

TEST(WalIndexCoordinator, RefusesInvalidRegionRequests) {
  struct Case {
    std::int64_t region;
    std::int64_t size;
    bool extend;
    std::string message;
  };
  const std::vector<Case> cases = {
      {-1, kRegion, true, "SQLite requested an invalid WAL-index region"},
      {0, 0, true, "SQLite requested an invalid WAL-index region"},
      {0, -5, false, "SQLite requested an invalid WAL-index region"},
      {0, kRegion / 2, false, "SQLite changed the WAL-index region size"},
      {3, kRegion / 2, true, "WAL-index regions have inconsistent sizes"},
  };
  for (const auto& c : cases) {
    WalIndexCoordinator coordinator;
    auto existing = coordinator.map(kA, 0, kRegion, true).value();
    auto refused = coordinator.map(kB, c.region, c.size, c.extend);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.error().message(), c.message);
    coordinator.with_state([&](WalIndexState& state) {
      ASSERT_EQ(state.regions.size(), 1u);
      EXPECT_EQ(state.regions[0].bytes.get(), existing);
      EXPECT_EQ(state.regions[0].size, static_cast<std::size_t>(kRegion));
      EXPECT_FALSE(state.attached.contains(kB));
    });
  }
}

TEST(WalIndexCoordinator, LockRequestsAreAllOrNothing) {
  WalIndexCoordinator coordinator;
  // A shared holder alone upgrades in place; a second shared holder blocks it.
  EXPECT_EQ(lock(coordinator, kA, 0, 1, kLockShared), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kB, 0, 1, kLockExclusive), ShmLockReply::Busy);
  EXPECT_EQ(lock(coordinator, kA, 0, 1, kLockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kB, 0, 1, kLockShared), ShmLockReply::Busy);
  EXPECT_EQ(lock(coordinator, kA, 0, 1, kUnlockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kB, 0, 1, kLockShared), ShmLockReply::Granted);

  // A busy range leaves nothing behind on the slots around the conflict.
  EXPECT_EQ(lock(coordinator, kB, 4, 1, kLockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kA, 3, 3, kLockShared), ShmLockReply::Busy);
  coordinator.with_state([&](WalIndexState& state) {
    EXPECT_FALSE(state.locks[3].shared.contains(kA));
    EXPECT_FALSE(state.locks[5].shared.contains(kA));
  });

  // Unlocking what is not held changes nothing.
  EXPECT_EQ(lock(coordinator, kA, 4, 1, kUnlockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kA, 6, 2, kUnlockShared), ShmLockReply::Granted);
  coordinator.with_state([&](WalIndexState& state) { EXPECT_EQ(state.locks[4].exclusive, kB); });
}

TEST(WalIndexCoordinator, RefusesMalformedLockRequests) {
  struct Case {
    std::int64_t offset;
    std::int64_t n;
    int flags;
    bool recorded;  // refused with an error, rather than a bare I/O error
  };
  const std::vector<Case> cases = {
      {-1, 1, kLockShared, false},
      {0, 0, kLockShared, false},
      {7, 2, kLockShared, true},
      {0, 9, kLockExclusive, true},
      {0, 1, SQLITE_SHM_LOCK, true},
      {0, 1, kLockShared | SQLITE_SHM_EXCLUSIVE, true},
      {0, 1, 0, true},
  };
  for (const auto& c : cases) {
    WalIndexCoordinator coordinator;
    auto reply = coordinator.lock(kA, c.offset, c.n, c.flags);
    if (c.recorded) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(reply.error().message(), "SQLite requested an invalid WAL-index lock");
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, ShmLockReply::Refused);
    }
    coordinator.with_state([](WalIndexState& state) { EXPECT_TRUE(state.attached.empty()); });
  }
}

TEST(WalIndexCoordinator, UnmapFreesTheFilesLocksAndTheLastOneDiscardsRegions) {
  WalIndexCoordinator coordinator;
  ASSERT_TRUE(coordinator.map(kA, 0, kRegion, true).has_value());
  ASSERT_TRUE(coordinator.map(kB, 0, kRegion, true).has_value());
  EXPECT_EQ(lock(coordinator, kA, 0, 8, kLockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kB, 2, 1, kLockShared), ShmLockReply::Busy);

  ASSERT_TRUE(coordinator.unmap(kA).has_value());
  EXPECT_EQ(lock(coordinator, kB, 0, 8, kLockExclusive), ShmLockReply::Granted);
  EXPECT_TRUE(coordinator.has_regions().value());
  ASSERT_TRUE(coordinator.clear_if_detached().has_value());
  EXPECT_TRUE(coordinator.has_regions().value()) << "B is still attached";

  ASSERT_TRUE(coordinator.unmap(kB).has_value());
  EXPECT_FALSE(coordinator.has_regions().value());
  coordinator.with_state([](WalIndexState& state) {
    for (const auto& slot : state.locks) {
      EXPECT_EQ(slot.exclusive, nullptr);
      EXPECT_TRUE(slot.shared.empty());
    }
  });
  // A lock alone attaches too: the regions created after it survive a clear.
  EXPECT_EQ(lock(coordinator, kA, 1, 1, kLockShared), ShmLockReply::Granted);
  ASSERT_TRUE(coordinator.map(kB, 0, kRegion, true).has_value());
  ASSERT_TRUE(coordinator.unmap(kB).has_value());
  EXPECT_TRUE(coordinator.has_regions().value());
}

TEST(WalIndexCoordinator, AFailureInsideTheLockPoisonsEveryLaterCall) {
  WalIndexCoordinator coordinator;
  ASSERT_TRUE(coordinator.map(kA, 0, kRegion, true).has_value());
  EXPECT_THROW(
      (void)coordinator.with_state([](WalIndexState&) { throw std::runtime_error("torn"); }),
      std::runtime_error);

  std::vector<TessoraDbRuntimeError> errors;
  errors.push_back(coordinator.map(kA, 0, kRegion, false).error());
  errors.push_back(coordinator.lock(kA, 0, 1, kLockShared).error());
  errors.push_back(coordinator.unmap(kA).error());
  errors.push_back(coordinator.clear_if_detached().error());
  errors.push_back(coordinator.has_regions().error());
  errors.push_back(coordinator.wait_for_write_slot(kA, std::chrono::seconds(1)).error());
  for (const auto& error : errors) {
    EXPECT_EQ(error, TessoraDbRuntimeError(ErrorKind::InternalFailure,
                                           "WAL-index coordinator was poisoned"));
  }
}

TEST(WalIndexCoordinator, ConcurrentExclusiveLockersNeverOverlap) {
  WalIndexCoordinator coordinator;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> identities(4);
  std::vector<std::thread> threads;
  for (auto& identity : identities) {
    threads.emplace_back([&, file = static_cast<WalIndexFile>(&identity)] {
      for (int granted = 0; granted < 200;) {
        auto reply = coordinator.lock(file, 0, 1, kLockExclusive);
        if (!reply || *reply != ShmLockReply::Granted) continue;
        ++granted;
        if (holders.fetch_add(1) != 0) overlapped = true;
        holders.fetch_sub(1);
        ASSERT_TRUE(coordinator.lock(file, 0, 1, kUnlockExclusive).has_value());
      }
      ASSERT_TRUE(coordinator.unmap(file).has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
}

constexpr auto kBackground = ShmLockRole::BackgroundCheckpoint;
const int file_c_storage = 0;
const WalIndexFile kC = &file_c_storage;

ShmLockReply background_lock(WalIndexCoordinator& coordinator, WalIndexFile file,
                             std::int64_t offset, std::int64_t n) {
  auto reply = coordinator.lock(file, offset, n, kLockExclusive, kBackground);
  EXPECT_TRUE(reply.has_value()) << reply.error().message();
  return reply.value_or(ShmLockReply::Refused);
}

// Only a host's exclusive request whose sole conflicts are a background
// checkpoint's exclusive locks waits (below); everything else answers at
// once, as before.
TEST(WalIndexCoordinator, AroundABackgroundCheckpointEveryOtherConflictStaysBusy) {
  struct Row {
    const char* what;
    WalIndexFile file;
    std::int64_t offset;
    std::int64_t n;
    int flags;
    ShmLockRole role;
    ShmLockReply reply;
  };
  // A checkpoints in the background holding the writer's and the
  // checkpointer's slots; C reads through the log on the second reader slot.
  const Row rows[] = {
      {"a reader of a slot the checkpoint holds", kB, 1, 1, kLockShared, ShmLockRole::Host,
       ShmLockReply::Busy},
      {"a host request that also meets a host's lock", kB, 0, 5, kLockExclusive, ShmLockRole::Host,
       ShmLockReply::Busy},
      {"another background checkpoint", kB, 1, 1, kLockExclusive, kBackground, ShmLockReply::Busy},
      {"the checkpoint's own restart meeting a log reader", kA, 4, 4, kLockExclusive, kBackground,
       ShmLockReply::Busy},
      {"a host request free of conflicts", kB, 2, 1, kLockExclusive, ShmLockRole::Host,
       ShmLockReply::Granted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WalIndexCoordinator coordinator;
    ASSERT_EQ(background_lock(coordinator, kA, 0, 2), ShmLockReply::Granted);
    ASSERT_EQ(lock(coordinator, kC, 4, 1, kLockShared), ShmLockReply::Granted);
    auto reply = coordinator.lock(row.file, row.offset, row.n, row.flags, row.role);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, row.reply);
  }
}

// A restart of the log without a commit would leave a reader of the
// database file with a snapshot it can no longer write from: a background
// checkpoint restarts only when nobody else reads from the first slot. The
// host's restarts and the checkpoint's single-slot requests are unchanged.
TEST(WalIndexCoordinator, ABackgroundCheckpointRestartsTheLogOnlyWithoutAFileReader) {
  WalIndexCoordinator coordinator;
  ASSERT_EQ(lock(coordinator, kC, kWalFirstReadLockSlot, 1, kLockShared), ShmLockReply::Granted);
  EXPECT_EQ(background_lock(coordinator, kA, 4, 4), ShmLockReply::Busy);
  EXPECT_EQ(background_lock(coordinator, kA, 4, 1), ShmLockReply::Granted);
  ASSERT_EQ(lock(coordinator, kA, 4, 1, kUnlockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kB, 4, 4, kLockExclusive), ShmLockReply::Granted);
  ASSERT_EQ(lock(coordinator, kB, 4, 4, kUnlockExclusive), ShmLockReply::Granted);

  ASSERT_EQ(lock(coordinator, kC, kWalFirstReadLockSlot, 1, kUnlockShared), ShmLockReply::Granted);
  EXPECT_EQ(background_lock(coordinator, kA, 4, 4), ShmLockReply::Granted);
}

// The two ways a holder of connection A lets go of slots 0 to count - 1:
// unlocking them, or closing its file (which unmaps it).
struct LetGo {
  const char* what;
  std::function<void(WalIndexCoordinator&)> let_go;
};

std::vector<LetGo> ways_to_let_go(std::int64_t count) {
  return {
      {"unlock",
       [count](WalIndexCoordinator& coordinator) {
         EXPECT_EQ(lock(coordinator, kA, 0, count, kUnlockExclusive), ShmLockReply::Granted);
       }},
      {"unmap",
       [](WalIndexCoordinator& coordinator) { EXPECT_TRUE(coordinator.unmap(kA).has_value()); }},
  };
}

// The writer's request waits while the background checkpoint holds the
// writer's slot and is granted once the checkpoint lets go, by unlocking or
// by closing its file.
TEST(WalIndexCoordinator, AHostWriterWaitsForABackgroundCheckpointInsteadOfFailingBusy) {
  for (const LetGo& row : ways_to_let_go(2)) {
    SCOPED_TRACE(row.what);
    WalIndexCoordinator coordinator;
    ASSERT_EQ(background_lock(coordinator, kA, 0, 2), ShmLockReply::Granted);
    Result<ShmLockReply> reply = ShmLockReply::Refused;
    std::thread writer([&] { reply = coordinator.lock(kB, kWalWriteLockSlot, 1, kLockExclusive); });
    const auto waiting = [&] {
      return coordinator.with_state([](WalIndexState& state) { return state.waiting; }).value();
    };
    while (waiting() == 0) std::this_thread::yield();
    // An unrelated release does not let it through.
    ASSERT_EQ(lock(coordinator, kC, 5, 1, kLockShared), ShmLockReply::Granted);
    ASSERT_EQ(lock(coordinator, kC, 5, 1, kUnlockShared), ShmLockReply::Granted);
    EXPECT_EQ(waiting(), 1u);

    row.let_go(coordinator);
    writer.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ShmLockReply::Granted);
    coordinator.with_state([](WalIndexState& state) {
      EXPECT_EQ(state.locks[kWalWriteLockSlot].exclusive, kB);
      EXPECT_FALSE(state.locks[kWalWriteLockSlot].background);
      EXPECT_EQ(state.waiting, 0u);
    });
  }
}

// A writer refused the writer's slot sleeps until the slot is free for it.
constexpr auto kLongSleep = std::chrono::seconds(60);

std::size_t write_waiters(WalIndexCoordinator& coordinator) {
  return coordinator.with_state([](WalIndexState& state) { return state.write_waiters.size(); })
      .value();
}

// Waits on its own thread for the writer's slot, as long as `longest`.
class SlotWaiter {
 public:
  SlotWaiter(WalIndexCoordinator& coordinator, WalIndexFile file,
             std::chrono::microseconds longest = kLongSleep)
      : thread_([this, &coordinator, file, longest] {
          const auto start = std::chrono::steady_clock::now();
          result_ = coordinator.wait_for_write_slot(file, longest);
          waited_ = std::chrono::steady_clock::now() - start;
        }) {}
  ~SlotWaiter() {
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::steady_clock::duration join() {
    thread_.join();
    EXPECT_TRUE(result_.has_value());
    return waited_;
  }

 private:
  Result<void> result_;
  std::chrono::steady_clock::duration waited_{};
  std::thread thread_;
};

void wait_for_waiters(WalIndexCoordinator& coordinator, std::size_t count) {
  while (write_waiters(coordinator) < count) std::this_thread::yield();
}

// The holder's unlock or close wakes the sleeping writer at once (its sleep
// would last a minute), and the freed slot is kept for it: the holder,
// coming straight back, is Busy until the waiter has taken the slot.
TEST(WalIndexCoordinator, AWriterSleepingForTheSlotIsWokenByItsReleaseAndGoesFirst) {
  for (const LetGo& row : ways_to_let_go(1)) {
    SCOPED_TRACE(row.what);
    WalIndexCoordinator coordinator;
    ASSERT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
    ASSERT_EQ(lock(coordinator, kB, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Busy);
    SlotWaiter waiter(coordinator, kB);
    wait_for_waiters(coordinator, 1);
    // Readers come and go without waking it.
    ASSERT_EQ(lock(coordinator, kC, 4, 1, kLockShared), ShmLockReply::Granted);
    ASSERT_EQ(lock(coordinator, kC, 4, 1, kUnlockShared), ShmLockReply::Granted);
    EXPECT_EQ(write_waiters(coordinator), 1u);

    row.let_go(coordinator);
    // Kept from the release on, so refused before the sleeper even wakes
    // (a loaded machine may wake it only after the grace has lapsed).
    EXPECT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Busy);
    EXPECT_EQ(lock(coordinator, kC, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Busy);
    EXPECT_LT(waiter.join(), kLongSleep / 2);
    EXPECT_EQ(write_waiters(coordinator), 0u);
    // Other slots are not kept.
    EXPECT_EQ(lock(coordinator, kC, 1, 1, kLockExclusive), ShmLockReply::Granted);
    EXPECT_EQ(lock(coordinator, kB, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
    coordinator.with_state([](WalIndexState& state) { EXPECT_EQ(state.write_turn, nullptr); });
  }
}

// Writers that sleep for the slot get it in the order they came to sleep.
TEST(WalIndexCoordinator, SleepingWritersTakeTheSlotInTheirOrderOfArrival) {
  WalIndexCoordinator coordinator;
  ASSERT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
  SlotWaiter first(coordinator, kB);
  wait_for_waiters(coordinator, 1);
  SlotWaiter second(coordinator, kC);
  wait_for_waiters(coordinator, 2);

  // Each release keeps the slot for the first sleeper from the moment of the
  // release, so the others are refused before it even wakes: checked then,
  // since a loaded machine may wake it only after the grace has lapsed.
  ASSERT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kUnlockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kC, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Busy);
  first.join();
  EXPECT_EQ(lock(coordinator, kB, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(write_waiters(coordinator), 1u);
  ASSERT_EQ(lock(coordinator, kB, kWalWriteLockSlot, 1, kUnlockExclusive), ShmLockReply::Granted);
  EXPECT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Busy);
  second.join();
  EXPECT_EQ(lock(coordinator, kC, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
}

// The sleep never outlasts what SQLite asked for, nor does a slot kept for
// a waiter that never comes for it stay kept: after a short grace anybody
// may take it. A slot already free ends the sleep at once.
TEST(WalIndexCoordinator, ASleepForTheSlotIsBoundedAndAnUnclaimedTurnLapses) {
  WalIndexCoordinator coordinator;
  ASSERT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
  constexpr auto kShort = std::chrono::milliseconds(30);
  SlotWaiter bounded(coordinator, kB, kShort);
  EXPECT_GE(bounded.join(), kShort);
  EXPECT_EQ(write_waiters(coordinator), 0u);
  coordinator.with_state([](WalIndexState& state) {
    EXPECT_EQ(state.locks[kWalWriteLockSlot].exclusive, kA);
  });

  SlotWaiter waiter(coordinator, kB);
  wait_for_waiters(coordinator, 1);
  ASSERT_EQ(lock(coordinator, kA, kWalWriteLockSlot, 1, kUnlockExclusive), ShmLockReply::Granted);
  waiter.join();
  EXPECT_EQ(lock(coordinator, kC, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Busy);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(lock(coordinator, kC, kWalWriteLockSlot, 1, kLockExclusive), ShmLockReply::Granted);
  ASSERT_EQ(lock(coordinator, kC, kWalWriteLockSlot, 1, kUnlockExclusive), ShmLockReply::Granted);

  // Free with nobody else waiting: no wait at all.
  SlotWaiter free_slot(coordinator, kA);
  EXPECT_LT(free_slot.join(), kLongSleep / 2);
}

}  // namespace
}  // namespace tessoradb::runtime
