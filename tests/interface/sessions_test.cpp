#include "interface/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interface/lib/storage_callback.hpp"
#include "interface/option_records.hpp"
#include "interface/session_opening.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace sessions_test {

using runtime::ErrorKind;
using runtime::Result;
using testing_hooks::slot_counters;

constexpr std::string_view kBusy = "session handle has an active local operation";
constexpr std::string_view kRecursiveObservation =
    "recursive observation from a storage callback is refused";

// Spins (yielding, never sleeping) until `ready`, for at most a minute.
template <class Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void expect_busy(const runtime::TessoraDbRuntimeError& error) {
  EXPECT_EQ(error.kind(), ErrorKind::Sqlite) << error.debug_string();
  EXPECT_EQ(error.message(), kBusy);
  const auto* sqlite = error.detail().get<runtime::ErrorDetail::Sqlite>();
  ASSERT_NE(sqlite, nullptr);
  EXPECT_EQ(sqlite->primary_code, 5);
  EXPECT_EQ(sqlite->extended_code, 5);
}

// A rollback plan whose connections ask for checkpoint thresholds.
OpenPlan rollback_plan() {
  TessoraDbRuntimeOpenOptionsV1 record;
  tessoradb_runtime_open_options_init_v1(&record);
  record.root_data = "/r";
  record.root_length = 2;
  record.client_id_data = "c";
  record.client_id_length = 1;
  record.engine_profile = 1;
  return *parse_open_options(record);
}

class SessionSlots : public ::testing::Test {
 protected:
  void SetUp() override { token_ = open_session(); }

  std::uint64_t open_session() {
    const auto root = (scratch_ / ("s" + std::to_string(opened_++))).string();
    std::filesystem::create_directories(root);
    TessoraDbRuntimeOpenOptionsV1 record;
    tessoradb_runtime_open_options_init_v1(&record);
    record.root_data = root.data();
    record.root_length = root.size();
    record.client_id_data = "slots";
    record.client_id_length = 5;
    auto plan = parse_open_options(record);
    EXPECT_TRUE(plan.has_value());
    auto token = open_local_session(*plan, nullptr);
    EXPECT_TRUE(token.has_value()) << token.error().debug_string();
    return token.value_or(0);
  }

  test::ScratchDirectory scratch_;
  int opened_ = 0;
  std::uint64_t token_ = 0;
};

TEST_F(SessionSlots, ALeaseRefusesOrDelaysCallsByWhoAsks) {
  auto lease = lease_session(token_);
  TDB_ASSERT_OK(lease);
  EXPECT_TRUE(slot_counters(token_).leased);

  // The holder's own thread: refused as misuse, never waited for.
  TDB_ASSERT_ERROR(try_admit_connection_call(token_, false, SlotWait::BusyTimeout), ErrorKind::ContractViolation,
                   kBusy);
  TDB_ASSERT_ERROR(try_admit_connection_call(token_, false, SlotWait::Wait), ErrorKind::ContractViolation,
                   kBusy);
  TDB_ASSERT_ERROR(connect_session(token_, {}), ErrorKind::ContractViolation, kBusy);
  TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation, kBusy);
  TDB_ASSERT_ERROR(close_session(token_), ErrorKind::ContractViolation, kBusy);

  // Another thread: the busy error at once for an admission, a wait for a
  // connect, which then runs.
  std::thread([&] {
    auto refused = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
    ASSERT_FALSE(refused.has_value());
    expect_busy(refused.error());
    auto closed = close_session(token_);
    ASSERT_FALSE(closed.has_value());
    expect_busy(closed.error());
  }).join();
  std::atomic<bool> connected{false};
  auto connect = std::async(std::launch::async, [&] {
    auto handle = connect_session(token_, {});
    connected = true;
    return handle;
  });
  ASSERT_TRUE(eventually([&] { return slot_counters(token_).waiters == 1; }));
  EXPECT_FALSE(connected.load());
  { auto ended = std::move(*lease); }
  auto handle = connect.get();
  TDB_ASSERT_OK(handle);
  EXPECT_FALSE(slot_counters(token_).leased);
  TDB_ASSERT_OK(close_connection(*handle));
  TDB_ASSERT_OK(release_connection(*handle));
}

TEST_F(SessionSlots, ALeaseWaitsForThreeAdmittedCallsAndRefusesAFourth) {
  std::latch admitted(3);
  std::atomic<int> ended{0};
  std::vector<std::thread> callers;
  std::vector<std::unique_ptr<std::latch>> end_one;
  for (int i = 0; i < 3; ++i) end_one.push_back(std::make_unique<std::latch>(1));
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      auto admission = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
      ASSERT_TRUE(admission.has_value() && admission->has_value());
      admitted.count_down();
      end_one[i]->wait();
      ++ended;
    });
  }
  admitted.wait();
  EXPECT_EQ(slot_counters(token_).total_calls, 3u);

  std::atomic<int> ended_when_granted{-1};
  std::thread leaser([&] {
    auto lease = lease_session(token_);
    ASSERT_TRUE(lease.has_value()) << lease.error().debug_string();
    ended_when_granted = ended.load();
  });
  ASSERT_TRUE(eventually([&] { return slot_counters(token_).waiters == 1; }));
  EXPECT_TRUE(slot_counters(token_).leased);
  // A fourth call arriving while the lease drains is refused.
  auto fourth = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
  ASSERT_FALSE(fourth.has_value());
  expect_busy(fourth.error());
  EXPECT_EQ(slot_counters(token_).total_calls, 3u);

  for (int i = 0; i < 3; ++i) {
    end_one[i]->count_down();
    callers[i].join();
  }
  leaser.join();
  EXPECT_EQ(ended_when_granted.load(), 3);
  const auto after = slot_counters(token_);
  EXPECT_EQ(after.total_calls, 0u);
  EXPECT_FALSE(after.leased);
}

TEST_F(SessionSlots, NestedAdmissionsCountPerThreadAndForbidALease) {
  {
    auto outer = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
    auto inner = try_admit_connection_call(token_, false, SlotWait::Wait);
    ASSERT_TRUE(outer.has_value() && inner.has_value());
    auto counters = slot_counters(token_);
    EXPECT_EQ(counters.total_calls, 2u);
    EXPECT_EQ(testing_hooks::admitted_calls_of_this_thread(**lookup_session(token_)), 2u);
    TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation,
                     "recursive Runtime Interface entry is refused");
    // The refused lease left the slot as it was.
    counters = slot_counters(token_);
    EXPECT_FALSE(counters.leased);
    EXPECT_EQ(counters.total_calls, 2u);
  }
  auto counters = slot_counters(token_);
  EXPECT_EQ(counters.total_calls, 0u);
  EXPECT_EQ(testing_hooks::admitted_calls_of_this_thread(**lookup_session(token_)), 0u);
  TDB_ASSERT_OK(lease_session(token_));
}

TEST_F(SessionSlots, AClosedSessionRefusesEveryEntryButATolerantAdmission) {
  TDB_ASSERT_OK(close_session(token_));
  TDB_ASSERT_OK(close_session(token_));
  auto tolerated = try_admit_connection_call(token_, true, SlotWait::BusyTimeout);
  TDB_ASSERT_OK(tolerated);
  EXPECT_FALSE(tolerated->has_value());
  constexpr std::string_view kClosed = "session handle is closed";
  TDB_ASSERT_ERROR(try_admit_connection_call(token_, false, SlotWait::Wait), ErrorKind::ContractViolation,
                   kClosed);
  TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation, kClosed);
  TDB_ASSERT_ERROR(ensure_session_open(token_), ErrorKind::ContractViolation, kClosed);
  TDB_ASSERT_ERROR(connect_session(token_, {}), ErrorKind::ContractViolation, kClosed);
  TDB_ASSERT_ERROR(session_connection_count(token_), ErrorKind::ContractViolation, kClosed);

  auto entry = lookup_session(token_);
  TDB_ASSERT_OK(entry);
  auto state = (*entry)->auto_sync_mutex.lock();
  EXPECT_EQ((*entry)->scheduler.state(), runtime::AutoSyncState::Closed);
  EXPECT_FALSE((*entry)->scheduler.status().delay_armed);
}

TEST_F(SessionSlots, ConnectionsCountAndCloseOnceWhenClosedTogether) {
  auto count = session_connection_count(token_);
  TDB_ASSERT_OK(count);
  EXPECT_EQ(*count, 0u);
  auto connection = connect_session(token_, {});
  TDB_ASSERT_OK(connection);
  count = session_connection_count(token_);
  TDB_ASSERT_OK(count);
  EXPECT_EQ(*count, 1u);

  std::latch start(2);
  auto close_racing = [&] {
    start.arrive_and_wait();
    return close_connection(*connection);
  };
  auto first = std::async(std::launch::async, close_racing);
  auto second = std::async(std::launch::async, close_racing);
  TDB_ASSERT_OK(first.get());
  TDB_ASSERT_OK(second.get());
  count = session_connection_count(token_);
  TDB_ASSERT_OK(count);
  EXPECT_EQ(*count, 0u);
  TDB_ASSERT_OK(release_connection(*connection));
  TDB_ASSERT_ERROR(release_connection(*connection), ErrorKind::ContractViolation,
                   "connection handle is invalid or released");
}

// Calls with a busy timeout wait on the slot's condition for another
// thread's lease, within that timeout; none waits where waiting could
// deadlock.
TEST_F(SessionSlots, CallsWithABusyTimeoutWaitForAnotherThreadsLease) {
  using std::chrono::milliseconds;
  auto lease = std::make_optional(*lease_session(token_));
  const auto entry = *lookup_session(token_);

  // Without a timeout, and where waiting could deadlock, refused at once.
  TDB_ASSERT_ERROR(try_admit_connection_call(token_, false, SlotWait::BusyTimeout, milliseconds(60'000)),
                   ErrorKind::ContractViolation, kBusy);  // the holder's own thread
  std::thread([&] {
    auto none = run_in_slot(*entry, SlotWait::BusyTimeout, [](runtime::SqliteSession&) {
      return Result<int>(1);
    });
    ASSERT_FALSE(none.has_value());
    expect_busy(none.error());
    auto mark = StorageCallback::enter();
    TDB_ASSERT_ERROR(try_admit_connection_call(token_, false, SlotWait::BusyTimeout, milliseconds(60'000)),
                     ErrorKind::ContractViolation, kBusy);
  }).join();
  // Out of patience: the busy error once the timeout passed.
  std::thread([&] {
    auto late = try_admit_connection_call(token_, false, SlotWait::BusyTimeout, milliseconds(10));
    ASSERT_FALSE(late.has_value());
    expect_busy(late.error());
  }).join();
  EXPECT_EQ(slot_counters(token_).waiters, 0u);

  // Within the timeout: both kinds wait, then run once the lease ends.
  entry->primary_busy_timeout_ms = 60'000;
  std::atomic<int> ran{0};
  std::thread session_call([&] {
    auto done = run_in_slot(*entry, SlotWait::BusyTimeout, [](runtime::SqliteSession&) {
      return Result<int>(1);
    });
    EXPECT_TRUE(done.has_value());
    ++ran;
  });
  std::thread connection_call([&] {
    auto admitted = try_admit_connection_call(token_, false, SlotWait::BusyTimeout, milliseconds(60'000));
    EXPECT_TRUE(admitted.has_value() && admitted->has_value());
    ++ran;
  });
  ASSERT_TRUE(eventually([&] { return slot_counters(token_).waiters == 2; }));
  EXPECT_EQ(ran.load(), 0);
  lease.reset();
  session_call.join();
  connection_call.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(slot_counters(token_).total_calls, 0u);
}

// A lease still waiting for the slot mutex goes ahead of the calls that
// would wait for a granted one: otherwise a thread calling again and again
// takes the mutex back each time before the lease is granted. Those calls
// wait within their busy timeout (or are refused without one); calls that
// refuse a lease, or could deadlock waiting, go on.
TEST_F(SessionSlots, ARequestedLeaseGoesAheadOfCallsThatWouldWaitForIt) {
  using std::chrono::milliseconds;
  const auto entry = *lookup_session(token_);

  // Counted from before the mutex is waited for, uncounted once granted.
  std::optional<Result<SessionLease>> lease;
  {
    auto held = enter_slot(*entry, SlotWait::Refuse);
    TDB_ASSERT_OK(held);
    std::thread leasing([&] { lease.emplace(lease_session(token_)); });
    ASSERT_TRUE(eventually([&] { return entry->lease_requests.load() == 1; }));
    held->unlock();
    leasing.join();
  }
  TDB_ASSERT_OK(*lease);
  EXPECT_EQ(entry->lease_requests.load(), 0u);
  lease.reset();
  // A refused lease withdraws its request too.
  std::thread([&] {
    auto mark = StorageCallback::enter();
    TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation, kBusy);
  }).join();
  {
    auto admission = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
    ASSERT_TRUE(admission.has_value());
    TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation,
                     "recursive Runtime Interface entry is refused");
  }
  EXPECT_EQ(entry->lease_requests.load(), 0u);

  // A request standing, as a lease's does while its thread waits for the
  // mutex.
  entry->lease_requests = 1;
  auto withdraw = [&] {
    auto held = lock_for_observation(*entry);
    entry->lease_requests = 0;
    entry->slot_changed.notify_all();
  };
  std::thread([&] {
    // No timeout: refused as a granted lease would refuse it.
    auto none = run_in_slot(*entry, SlotWait::BusyTimeout,
                            [](runtime::SqliteSession&) { return Result<int>(1); });
    ASSERT_FALSE(none.has_value());
    expect_busy(none.error());
    auto late = try_admit_connection_call(token_, false, SlotWait::BusyTimeout, milliseconds(10));
    ASSERT_FALSE(late.has_value());
    expect_busy(late.error());
    // Refusing only granted leases, or unable to wait: they go on.
    TDB_ASSERT_OK(with_session(token_, [](runtime::SqliteSession&) { return Result<int>(1); }));
    auto mark = StorageCallback::enter();
    auto admitted = try_admit_connection_call(token_, false, SlotWait::Wait);
    TDB_ASSERT_OK(admitted);
    EXPECT_TRUE(admitted->has_value());
  }).join();
  EXPECT_EQ(slot_counters(token_).waiters, 0u);

  entry->primary_busy_timeout_ms = 60'000;
  std::atomic<int> ran{0};
  std::thread session_call([&] {
    auto done = run_in_slot(*entry, SlotWait::BusyTimeout,
                            [](runtime::SqliteSession&) { return Result<int>(1); });
    EXPECT_TRUE(done.has_value());
    ++ran;
  });
  std::thread connection_call([&] {
    auto admitted = try_admit_connection_call(token_, false, SlotWait::Wait);
    EXPECT_TRUE(admitted.has_value() && admitted->has_value());
    ++ran;
  });
  ASSERT_TRUE(eventually([&] { return slot_counters(token_).waiters == 2; }));
  EXPECT_EQ(ran.load(), 0);
  withdraw();
  session_call.join();
  connection_call.join();
  EXPECT_EQ(ran.load(), 2);
}

// A call on an extra connection needs the slot mutex only when something
// stands in its way: while another thread holds the slot for a long
// operation, it is admitted at once, and a lease taken afterwards still waits
// for it to end.
TEST_F(SessionSlots, ACallIsAdmittedWhileTheSlotIsHeldAndStillHoldsALeaseBack) {
  std::latch holding(1);
  std::latch release_slot(1);
  auto holder = std::async(std::launch::async, [&] {
    return with_session(token_, [&](runtime::SqliteSession&) -> Result<void> {
      holding.count_down();
      release_slot.wait();
      return {};
    });
  });
  holding.wait();
  auto admitted = std::async(std::launch::async, [&] {
    auto admission = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
    return admission.has_value() && admission->has_value();
  });
  // A wait for the mutex would last until the slot is let go, a minute on.
  EXPECT_EQ(admitted.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(admitted.get());
  release_slot.count_down();
  TDB_ASSERT_OK(holder.get());

  std::optional<ConnectionCallAdmission> call;
  {
    auto admission = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
    ASSERT_TRUE(admission.has_value() && admission->has_value());
    call.emplace(std::move(**admission));
  }
  std::atomic<bool> granted{false};
  std::thread leaser([&] {
    auto lease = lease_session(token_);
    EXPECT_TRUE(lease.has_value());
    granted = true;
  });
  ASSERT_TRUE(eventually([&] { return slot_counters(token_).waiters == 1; }));
  EXPECT_FALSE(granted.load());
  // Refused without the mutex's help once the lease has shut the gate.
  std::thread([&] {
    auto refused = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
    ASSERT_FALSE(refused.has_value());
    expect_busy(refused.error());
  }).join();
  call.reset();
  leaser.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(slot_counters(token_).total_calls, 0u);
}

// A thread inside a host storage callback, while another thread holds the
// slot for an operation that waits for it: every entry is refused at once.
TEST_F(SessionSlots, InsideAStorageCallbackNoEntryWaitsForAHeldSlot) {
  std::latch holding(1);
  std::latch callback_done(1);
  auto holder = std::async(std::launch::async, [&] {
    return with_session(token_, [&](runtime::SqliteSession&) -> Result<void> {
      holding.count_down();
      callback_done.wait();
      return {};
    });
  });
  holding.wait();
  std::thread([&] {
    auto mark = StorageCallback::enter();
    TDB_ASSERT_ERROR(try_admit_connection_call(token_, false, SlotWait::BusyTimeout),
                     ErrorKind::ContractViolation, kRecursiveObservation);
    TDB_ASSERT_ERROR(try_admit_connection_call(token_, true, SlotWait::Wait), ErrorKind::ContractViolation,
                     kRecursiveObservation);
    TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation, kRecursiveObservation);
    TDB_ASSERT_ERROR(session_connection_count(token_), ErrorKind::ContractViolation,
                     kRecursiveObservation);
    TDB_ASSERT_ERROR(ensure_session_open(token_), ErrorKind::ContractViolation,
                     kRecursiveObservation);
    TDB_ASSERT_ERROR(release_session(token_), ErrorKind::ContractViolation,
                     kRecursiveObservation);
    TDB_ASSERT_ERROR(close_session(token_), ErrorKind::ContractViolation,
                     "recursive close from a storage callback is refused");
    TDB_ASSERT_ERROR(close_connection(1), ErrorKind::ContractViolation,
                     "recursive close from a storage callback is refused");
  }).join();
  callback_done.count_down();
  TDB_ASSERT_OK(holder.get());

  // With the slot idle the callback's observation goes through, but a lease
  // is never granted there: its runtime's jobs would wait for the owner
  // thread the callback runs on.
  std::thread([&] {
    auto mark = StorageCallback::enter();
    TDB_ASSERT_OK(session_connection_count(token_));
    TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation, kBusy);
  }).join();
  EXPECT_FALSE(slot_counters(token_).leased);
  TDB_ASSERT_OK(lease_session(token_));  // the refusal left the slot as it was

  // With connection calls in flight the observation is refused rather than
  // waiting on them, and so is the lease.
  auto admission = try_admit_connection_call(token_, false, SlotWait::BusyTimeout);
  ASSERT_TRUE(admission.has_value());
  std::thread([&] {
    auto mark = StorageCallback::enter();
    TDB_ASSERT_ERROR(session_connection_count(token_), ErrorKind::ContractViolation,
                     kRecursiveObservation);
    TDB_ASSERT_ERROR(lease_session(token_), ErrorKind::ContractViolation, kBusy);
  }).join();
  EXPECT_FALSE(slot_counters(token_).leased);
  EXPECT_EQ(slot_counters(token_).total_calls, 1u);
}

// Session calls reporting an initializer commit under the slot while other
// threads close and release the session: neither side ever waits on the
// other's lock. Under the former order (release holding the session
// registry while it waited for the slot, the report looking the session up
// under the slot) this hangs; the watchdog turns a hang into a failure.
TEST_F(SessionSlots, ReleasesRacingSessionCallsNeverDeadlock) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "releases racing session calls deadlocked\n");
        std::abort();
      }
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t token = round == 0 ? token_ : open_session();
    std::latch start(3);
    std::atomic<std::uint64_t> reports{0};
    auto caller = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      for (;;) {
        auto used = with_session(token, [](runtime::SqliteSession& runtime) -> Result<void> {
          auto guard = runtime.initialization_commit()->mutex.lock();
          runtime.initialization_commit()->committed = true;
          return {};
        });
        if (!used) return used.error().message();
        ++reports;
      }
    });
    // Releases keep trying while the session is open, then succeed once.
    auto releaser = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      for (;;) {
        auto released = release_session(token);
        if (released) return std::string();
        if (released.error().message() != "session handle must be closed before release") {
          return released.error().message();
        }
      }
    });
    start.arrive_and_wait();
    ASSERT_TRUE(eventually([&] { return reports.load() >= 50; }));
    TDB_ASSERT_OK(close_session(token));
    EXPECT_EQ(releaser.get(), "");
    const std::string last = caller.get();
    EXPECT_TRUE(last == "session handle is closed" || last == "session handle is invalid or released")
        << last;
  }
  done = true;
  watchdog.join();
}

TEST_F(SessionSlots, ReleaseNeedsTheSessionClosedAndItsConnectionsReleased) {
  TDB_ASSERT_ERROR(release_session(token_), ErrorKind::ContractViolation,
                   "session handle must be closed before release");
  auto connection = connect_session(token_, {});
  TDB_ASSERT_OK(connection);
  TDB_ASSERT_ERROR(release_connection(*connection), ErrorKind::ContractViolation,
                   "connection handle must be closed before release");
  TDB_ASSERT_OK(close_session(token_));
  TDB_ASSERT_ERROR(release_session(token_), ErrorKind::ContractViolation,
                   "connection handles must be released before session handle");
  // The connection of a closed session still closes and releases.
  TDB_ASSERT_OK(close_connection(*connection));
  TDB_ASSERT_OK(release_connection(*connection));
  TDB_ASSERT_OK(release_session(token_));
  TDB_ASSERT_ERROR(release_session(token_), ErrorKind::ContractViolation,
                   "session handle is invalid or released");
  TDB_ASSERT_ERROR(close_session(0), ErrorKind::ContractViolation, "session handle must be nonzero");
}

TEST_F(SessionSlots, ALocalSessionIsUnboundAndKeepsThresholdsOnlyForWal) {
  auto entry = lookup_session(token_);
  TDB_ASSERT_OK(entry);
  {
    auto state = (*entry)->auto_sync_mutex.lock();
    EXPECT_EQ((*entry)->scheduler.state(), runtime::AutoSyncState::Unbound);
  }
  auto held = lock_for_observation(**entry);
  TDB_ASSERT_OK(held);
  ASSERT_TRUE(held->slot().default_settings.has_value());
  EXPECT_EQ(held->slot().default_settings->connections.checkpoint, runtime::CheckpointOptions{});

  OpenPlan rollback = rollback_plan();
  EXPECT_FALSE(default_connection_settings(rollback, false, std::nullopt).connections.checkpoint);
  OpenPlan wal = rollback;
  wal.engine_profile = runtime::SqliteEngineProfile::WalExclusiveV1;
  EXPECT_FALSE(default_connection_settings(wal, true, std::nullopt).connections.checkpoint);
  EXPECT_TRUE(default_connection_settings(wal, false, std::nullopt).connections.checkpoint);
}

}  // namespace sessions_test
}  // namespace tessoradb::interface
