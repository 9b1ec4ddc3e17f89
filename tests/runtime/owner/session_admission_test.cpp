#include "runtime/owner/session_admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

constexpr const char* kSessionClosed = "tessoradb session is closed";
constexpr const char* kRecursiveEntry = "recursive local-owner entry is refused";

// A permit entered on a thread of its own, for a test that holds several:
// one thread may hold only one permit of a gate.
SessionCallPermit enter_elsewhere(SessionAdmission& gate) {
  std::optional<Result<SessionCallPermit>> entered;
  std::thread([&] { entered.emplace(gate.enter()); }).join();
  if (!entered->has_value()) throw std::runtime_error(entered->error().message());
  return std::move(**entered);
}

void wait_until(const SessionAdmission& gate, bool (*condition)(const SessionAdmissionState&)) {
  while (!condition(gate.snapshot())) std::this_thread::yield();
}

TEST(SessionAdmission, PermitsAreAdmittedAtOnceAndCountedExactly) {
  auto gate = SessionAdmission::create();
  auto first = gate->enter();
  ASSERT_TRUE(first);
  SessionCallPermit second = enter_elsewhere(*gate);
  EXPECT_EQ(gate->snapshot().active_calls, 2U);
  {
    SessionCallPermit moved = std::move(*first);
    EXPECT_EQ(gate->snapshot().active_calls, 2U);
  }
  EXPECT_EQ(gate->snapshot().active_calls, 1U);
  second.release();
  second.release();
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  EXPECT_FALSE(gate->snapshot().barrier);
}

TEST(SessionAdmission, ABarrierWaitsForEveryPermitAndHoldsNewCallsBack) {
  auto gate = SessionAdmission::create();
  std::vector<SessionCallPermit> running;
  for (int i = 0; i < 3; ++i) running.push_back(enter_elsewhere(*gate));

  std::atomic<bool> barrier_taken = false;
  std::optional<Result<SessionBarrier>> barrier;
  std::thread exclusive([&] {
    barrier.emplace(gate->begin_barrier());
    barrier_taken = true;
  });
  wait_until(*gate, [](const SessionAdmissionState& s) { return s.barrier; });

  // Raised before the permits drained: a new call waits from here on.
  std::atomic<bool> late_admitted = false;
  std::atomic<std::uint64_t> calls_seen_by_late = 99;
  std::thread late([&] {
    auto permit = gate->enter();
    ASSERT_TRUE(permit.has_value());
    late_admitted = true;
    calls_seen_by_late = gate->snapshot().active_calls;
  });

  running.pop_back();
  running.pop_back();
  EXPECT_FALSE(barrier_taken);
  running.pop_back();
  exclusive.join();
  ASSERT_TRUE(barrier->has_value());
  EXPECT_FALSE(late_admitted);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);

  (*barrier)->release();
  late.join();
  EXPECT_TRUE(late_admitted);
  EXPECT_EQ(calls_seen_by_late, 1U);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  EXPECT_FALSE(gate->snapshot().barrier);
}

TEST(SessionAdmission, ASecondBarrierWaitsForTheFirstToBeReleased) {
  auto gate = SessionAdmission::create();
  auto first = gate->begin_barrier();
  ASSERT_TRUE(first);
  std::atomic<bool> second_taken = false;
  std::thread other([&] {
    auto second = gate->begin_barrier();
    ASSERT_TRUE(second.has_value());
    second_taken = true;
  });
  EXPECT_FALSE(second_taken);
  first->release();
  other.join();
  EXPECT_TRUE(second_taken);
  EXPECT_FALSE(gate->snapshot().barrier);
}

TEST(SessionAdmission, ClosingWakesEveryWaiterWithTheClosedErrorForGood) {
  auto gate = SessionAdmission::create();
  auto close = gate->begin_barrier();
  ASSERT_TRUE(close);

  std::latch both_started(3);
  std::optional<Result<SessionCallPermit>> call;
  std::optional<Result<SessionBarrier>> exclusive;
  std::thread caller([&] {
    both_started.arrive_and_wait();
    call.emplace(gate->enter());
  });
  std::thread other([&] {
    both_started.arrive_and_wait();
    exclusive.emplace(gate->begin_barrier());
  });
  both_started.arrive_and_wait();

  close->mark_session_closed();
  caller.join();
  other.join();
  TDB_ASSERT_ERROR(*call, ErrorKind::StorageUnavailable, kSessionClosed);
  TDB_ASSERT_ERROR(*exclusive, ErrorKind::StorageUnavailable, kSessionClosed);

  // The close's barrier stays raised after its release.
  close->release();
  const auto state = gate->snapshot();
  EXPECT_TRUE(state.barrier);
  EXPECT_TRUE(state.closed);
  EXPECT_EQ(state.active_calls, 0U);
  TDB_ASSERT_ERROR(gate->enter(), ErrorKind::StorageUnavailable, kSessionClosed);
  TDB_ASSERT_ERROR(gate->begin_barrier(), ErrorKind::StorageUnavailable, kSessionClosed);
}

TEST(SessionAdmission, ASecondPermitOnOneThreadIsRefusedAtOnceEvenWithABarrierPending) {
  auto gate = SessionAdmission::create();
  auto first = gate->enter();
  ASSERT_TRUE(first);
  TDB_ASSERT_ERROR(gate->enter(), ErrorKind::ContractViolation, kRecursiveEntry);
  // Other threads, and other gates on this thread, are not affected.
  std::thread([&] { TDB_ASSERT_OK(gate->enter()); }).join();
  TDB_ASSERT_OK(SessionAdmission::create()->enter());
  EXPECT_EQ(gate->snapshot().active_calls, 1U);

  std::optional<Result<SessionBarrier>> barrier;
  std::thread exclusive([&] { barrier.emplace(gate->begin_barrier()); });
  wait_until(*gate, [](const SessionAdmissionState& s) { return s.barrier; });
  // The pending barrier waits for `first`: a second entry that waited for the
  // barrier would wait forever.
  TDB_ASSERT_ERROR(gate->enter(), ErrorKind::ContractViolation, kRecursiveEntry);
  EXPECT_EQ(gate->snapshot().active_calls, 1U);

  first->release();
  exclusive.join();
  ASSERT_TRUE(barrier->has_value());
  (*barrier)->release();
  // The released permit no longer keeps this thread out.
  TDB_ASSERT_OK(gate->enter());
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
}

TEST(SessionAdmission, AMovedPermitCountsForTheThreadThatEnteredUntilReleased) {
  auto gate = SessionAdmission::create();
  std::optional<SessionCallPermit> permit(*gate->enter());
  std::latch moved(1);
  std::latch release(1);
  std::thread elsewhere([&] {
    SessionCallPermit held = std::move(*permit);
    moved.count_down();
    release.wait();
  });
  moved.wait();
  TDB_ASSERT_ERROR(gate->enter(), ErrorKind::ContractViolation, kRecursiveEntry);
  release.count_down();
  elsewhere.join();
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  TDB_ASSERT_OK(gate->enter());

  // A permit moved over another keeps its own thread: releasing it frees
  // this thread, and the one it replaced freed the other.
  std::optional<SessionCallPermit> mine(*gate->enter());
  std::thread([&] {
    auto theirs = gate->enter();
    ASSERT_TRUE(theirs);
    *theirs = std::move(*mine);
    EXPECT_EQ(gate->snapshot().active_calls, 1U);
    TDB_ASSERT_OK(gate->enter());
  }).join();
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  TDB_ASSERT_OK(gate->enter());
}

// Many threads holding permits at once, more than the gate notes without
// its mutex: each is still refused a second permit, released permits free
// their threads wherever they are released, and a barrier waits for all.
TEST(SessionAdmission, ManyHoldersAtOnceAreEachKeptOutAndCounted) {
  constexpr int kHolders = 20;
  auto gate = SessionAdmission::create();
  std::latch entered(kHolders);
  std::latch finish(1);
  std::atomic<int> refused{0};
  std::vector<std::optional<SessionCallPermit>> handed(kHolders);
  std::vector<std::thread> holders;
  for (int index = 0; index < kHolders; ++index) {
    holders.emplace_back([&, index] {
      auto permit = gate->enter();
      ASSERT_TRUE(permit);
      entered.count_down();
      entered.wait();
      auto again = gate->enter();
      if (!again && again.error().message() == kRecursiveEntry) ++refused;
      // Half hand their permit to the test thread, which releases it.
      if (index % 2 == 0) handed[index].emplace(std::move(*permit));
      finish.wait();
    });
  }
  entered.wait();
  while (refused.load() < kHolders) std::this_thread::yield();
  EXPECT_EQ(gate->snapshot().active_calls, static_cast<std::uint64_t>(kHolders));

  std::optional<Result<SessionBarrier>> barrier;
  std::thread exclusive([&] { barrier.emplace(gate->begin_barrier()); });
  wait_until(*gate, [](const SessionAdmissionState& s) { return s.barrier; });
  finish.count_down();
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(gate->snapshot().active_calls, static_cast<std::uint64_t>(kHolders / 2));
  for (auto& permit : handed) {
    if (permit) permit->release();
  }
  exclusive.join();
  ASSERT_TRUE(barrier->has_value());
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  (*barrier)->release();

  // With the quick places taken by others, this thread's permit, released on
  // another thread, still frees this thread.
  std::vector<SessionCallPermit> others;
  for (int index = 0; index < kHolders; ++index) others.push_back(enter_elsewhere(*gate));
  std::optional<SessionCallPermit> mine(*gate->enter());
  TDB_ASSERT_ERROR(gate->enter(), ErrorKind::ContractViolation, kRecursiveEntry);
  std::thread([&] { mine.reset(); }).join();
  TDB_ASSERT_OK(gate->enter());
  others.clear();
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
}

TEST(SessionAdmission, NoCallRunsWhileABarrierIsHeld) {
  constexpr int kCallers = 6;
  constexpr int kCallsEach = 2000;
  constexpr int kBarriers = 200;
  auto gate = SessionAdmission::create();
  std::atomic<int> in_call = 0;
  std::atomic<int> overlaps = 0;
  std::latch start(kCallers + 1);

  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kCallsEach; ++n) {
        auto permit = gate->enter();
        ASSERT_TRUE(permit.has_value());
        ++in_call;
        --in_call;
      }
    });
  }
  start.arrive_and_wait();
  for (int n = 0; n < kBarriers; ++n) {
    auto barrier = gate->begin_barrier();
    ASSERT_TRUE(barrier.has_value());
    if (in_call.load() != 0) ++overlaps;
  }
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
}

// A read admitted on a thread of its own, for a test that holds several.
SessionCallPermit read_elsewhere(SessionAdmission& gate) {
  std::optional<Result<SessionCallPermit>> entered;
  std::thread([&] { entered.emplace(gate.enter_passing_barrier()); }).join();
  if (!entered->has_value()) throw std::runtime_error(entered->error().message());
  return std::move(**entered);
}

// A barrier letting reads pass waits for the ordinary calls alone, admits
// reads at once while ordinary calls wait, and once it stops reads passing
// waits for those admitted and holds new ones back until its release.
TEST(SessionAdmission, ABarrierLettingReadsPassAdmitsOnlyReadsUntilItStopsThem) {
  auto gate = SessionAdmission::create();
  // Without such a barrier a read is an ordinary call.
  SessionCallPermit writing = read_elsewhere(*gate);
  EXPECT_FALSE(writing.passed_barrier());

  std::atomic<bool> barrier_taken = false;
  std::optional<Result<SessionBarrier>> barrier;
  std::thread step([&] {
    barrier.emplace(gate->begin_barrier_letting_reads_pass());
    barrier_taken = true;
  });
  wait_until(*gate, [](const SessionAdmissionState& s) { return s.barrier; });
  SessionCallPermit early_read = read_elsewhere(*gate);
  EXPECT_TRUE(early_read.passed_barrier());
  EXPECT_FALSE(barrier_taken);
  writing.release();
  step.join();
  ASSERT_TRUE(barrier->has_value());

  std::atomic<bool> write_admitted = false;
  std::thread writer([&] {
    auto permit = gate->enter();
    ASSERT_TRUE(permit.has_value());
    write_admitted = true;
  });
  SessionCallPermit read = read_elsewhere(*gate);
  EXPECT_TRUE(read.passed_barrier());
  EXPECT_EQ(gate->snapshot().active_calls, 2U);
  EXPECT_FALSE(write_admitted);

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    (*barrier)->stop_reads_passing();
    stopped = true;
  });
  early_read.release();
  EXPECT_FALSE(stopped);
  read.release();
  stopper.join();
  std::atomic<bool> late_read_admitted = false;
  std::thread late_reader([&] {
    auto permit = gate->enter_passing_barrier();
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(permit->passed_barrier());
    late_read_admitted = true;
  });
  EXPECT_FALSE(late_read_admitted);
  EXPECT_FALSE(write_admitted);

  (*barrier)->release();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(write_admitted);
  EXPECT_TRUE(late_read_admitted);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  EXPECT_FALSE(gate->snapshot().barrier);
}

// A barrier that lets transactions end admits the calls of connections
// inside a transaction, those already waiting for it included, while new
// ordinary calls wait; stopping it waits for the ones admitted and lets no
// more in.
TEST(SessionAdmission, ABarrierLettingTransactionsEndAdmitsOnlyTheirCalls) {
  auto gate = SessionAdmission::create();
  auto barrier = gate->begin_barrier();
  ASSERT_TRUE(barrier.has_value());

  std::atomic<bool> ending_admitted = false;
  std::atomic<bool> release_ending = false;
  std::thread ending([&] {
    auto permit = gate->enter_ending_transaction();
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(permit->passed_barrier()) << "no read: it may end its transaction any way";
    ending_admitted = true;
    while (!release_ending) std::this_thread::yield();
  });
  std::atomic<bool> ordinary_admitted = false;
  std::thread ordinary([&] {
    auto permit = gate->enter();
    ASSERT_TRUE(permit.has_value());
    ordinary_admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ending_admitted) << "held back until the barrier lets transactions end";

  barrier->let_transactions_end();
  while (!ending_admitted) std::this_thread::yield();
  EXPECT_EQ(gate->snapshot().active_calls, 1U);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ordinary_admitted) << "a new call waits behind the step";

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    barrier->stop_transactions_ending();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped) << "stopping waits for the admitted call";
  release_ending = true;
  ending.join();
  stopper.join();

  // Stopped: a connection inside a transaction waits like any call.
  std::atomic<bool> late_admitted = false;
  std::thread late([&] {
    auto permit = gate->enter_ending_transaction();
    ASSERT_TRUE(permit.has_value());
    late_admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(late_admitted);
  EXPECT_FALSE(ordinary_admitted);

  barrier->release();
  late.join();
  ordinary.join();
  EXPECT_TRUE(ordinary_admitted);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);

  // Without a barrier the call is an ordinary one.
  auto plain = gate->enter_ending_transaction();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(gate->snapshot().active_calls, 1U);
}

// An exclusive barrier waits for a call that passed as ending a transaction,
// and a closing one wakes a call waiting to pass with the closed error.
TEST(SessionAdmission, ExclusiveAndClosingBarriersWaitForEndingTransactions) {
  auto gate = SessionAdmission::create();
  std::optional<SessionCallPermit> passed;
  {
    auto barrier = gate->begin_barrier();
    ASSERT_TRUE(barrier.has_value());
    barrier->let_transactions_end();
    std::thread([&] {
      auto permit = gate->enter_ending_transaction();
      ASSERT_TRUE(permit.has_value());
      passed.emplace(std::move(*permit));
    }).join();
  }
  std::atomic<bool> taken = false;
  std::thread exclusive([&] {
    auto barrier = gate->begin_barrier();
    ASSERT_TRUE(barrier.has_value());
    taken = true;
    std::optional<Result<SessionCallPermit>> waiting;
    std::thread waiter([&] { waiting.emplace(gate->enter_ending_transaction()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    barrier->mark_session_closed();
    waiter.join();
    ASSERT_FALSE(waiting->has_value());
    EXPECT_EQ(waiting->error().message(), kSessionClosed);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  passed.reset();
  exclusive.join();
  EXPECT_TRUE(taken);
}

// An exclusive barrier keeps reads out as it keeps every call out, and one
// taken after a barrier that let reads pass waits for the reads that
// passed it.
TEST(SessionAdmission, AnExclusiveBarrierWaitsForReadsAndHoldsThemBack) {
  auto gate = SessionAdmission::create();
  auto step = gate->begin_barrier_letting_reads_pass();
  ASSERT_TRUE(step);
  SessionCallPermit read = read_elsewhere(*gate);
  ASSERT_TRUE(read.passed_barrier());
  step->release();

  std::atomic<bool> exclusive_taken = false;
  std::optional<Result<SessionBarrier>> exclusive;
  std::thread closer([&] {
    exclusive.emplace(gate->begin_barrier());
    exclusive_taken = true;
  });
  wait_until(*gate, [](const SessionAdmissionState& s) { return s.barrier; });
  std::atomic<bool> late_read_admitted = false;
  std::thread late_reader([&] {
    auto permit = gate->enter_passing_barrier();
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(permit->passed_barrier());
    late_read_admitted = true;
  });
  EXPECT_FALSE(exclusive_taken);
  read.release();
  closer.join();
  ASSERT_TRUE(exclusive->has_value());
  EXPECT_FALSE(late_read_admitted);
  (*exclusive)->release();
  late_reader.join();
  EXPECT_TRUE(late_read_admitted);
}

// Under load: no ordinary call overlaps either barrier, no read overlaps an
// exclusive barrier or a barrier after it stopped reads passing, and reads
// do pass a barrier that lets them.
TEST(SessionAdmission, ReadsAloneRunUnderABarrierThatLetsThemPass) {
  constexpr int kCallers = 6;
  constexpr int kBarriers = 300;
  auto gate = SessionAdmission::create();
  std::atomic<int> writing = 0;
  std::atomic<int> reading = 0;
  std::atomic<int> passed = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<bool> exclusive = false;
  std::atomic<bool> stop = false;
  std::latch start(kCallers + 1);

  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, reader = i % 2 == 0] {
      start.arrive_and_wait();
      while (!stop.load()) {
        auto permit = reader ? gate->enter_passing_barrier() : gate->enter();
        ASSERT_TRUE(permit.has_value());
        std::atomic<int>& count = permit->passed_barrier() ? reading : writing;
        ++count;
        if (permit->passed_barrier()) {
          ++passed;
          if (exclusive.load()) ++overlaps;
        }
        --count;
      }
    });
  }
  start.arrive_and_wait();
  for (int n = 0; n < kBarriers; ++n) {
    const bool letting_reads = n % 3 != 0;
    auto barrier =
        letting_reads ? gate->begin_barrier_letting_reads_pass() : gate->begin_barrier();
    ASSERT_TRUE(barrier.has_value());
    if (!letting_reads) {
      exclusive = true;
      if (reading.load() != 0) ++overlaps;
    }
    if (writing.load() != 0) ++overlaps;
    // Long enough for readers to come in past it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (letting_reads && n % 2 == 0) {
      barrier->stop_reads_passing();
      exclusive = true;
      if (reading.load() != 0) ++overlaps;
    }
    if (writing.load() != 0) ++overlaps;
    exclusive = false;
  }
  stop = true;
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(passed, 0);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
}

}  // namespace
}  // namespace tessoradb::runtime
