// Running an operation on the caller's thread while the owner is idle: it
// must keep the exclusive access and the queue order of a job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/owner/owner_handoffs.hpp"
#include "runtime/owner/owner_loop.hpp"
#include "runtime/owner/owner_test_fixtures.hpp"
#include "runtime/owner/session_admission.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::state_loan_test {
namespace {

using owner_test::CounterState;
using owner_test::Journal;
using owner_test::note;
using Client = OwnerClient<CounterState>;
using Loop = OwnerLoop<CounterState>;
using Strings = std::vector<std::string>;

constexpr platform::ThreadName kLoanOwner{"tessoradb_runtime-loan-owner", "tdb-loan-owner"};

constexpr const char* kClosed = "local owner is closed";
constexpr const char* kPanicked = "local owner operation panicked";
constexpr const char* kTerminated = "local owner terminated after an internal panic";
constexpr const char* kRecursive = "recursive local-owner entry is refused";

Loop spawn_counter(const std::shared_ptr<Journal>& journal) {
  auto loop = Loop::spawn_with_client(
      kLoanOwner, [journal](const Client&) -> Result<CounterState> { return CounterState(journal); });
  if (!loop) throw std::runtime_error(loop.error().message());
  return std::move(*loop);
}

// Waits until the owner sleeps, done with polling: only then is its state lent.
void wait_until_parked(const Client& client) {
  while (client.queue()->owner_running()) std::this_thread::yield();
}

TEST(StateLoan, AnIdleOwnersStateIsUsedOnTheCallersThreadWithoutAHandoff) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  TDB_ASSERT_OK(client.call([](CounterState& state) -> Result<void> {
    state.counter = 10;
    return {};
  }));
  wait_until_parked(client);

  const std::uint64_t before = owner_handoffs();
  std::thread::id ran_on;
  bool counted_as_owner = false;
  auto lent = client.call_here_when_idle([&](CounterState& state) -> Result<std::uint64_t> {
    ran_on = std::this_thread::get_id();
    counted_as_owner = client.is_owner();
    return ++state.counter;
  });
  EXPECT_EQ(lent, Result<std::uint64_t>(11U));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(counted_as_owner);
  EXPECT_FALSE(client.is_owner()) << "the loan ended with the call";
  EXPECT_EQ(owner_handoffs(), before);

  // The owner's next job sees what the borrower wrote.
  EXPECT_EQ(
      client.call([](CounterState& state) -> Result<std::uint64_t> { return ++state.counter; }),
      Result<std::uint64_t>(12U));
  TDB_ASSERT_OK(loop.shutdown());
}

// An owner that answered a job polls for the next one; a caller that finds
// it polling borrows its state rather than handing off, and the owner parks.
// Otherwise every call after one hand-off would find the owner polling
// again and be handed off too, two threads busy for each.
TEST(StateLoan, AnOwnerPollingForItsNextJobLendsItsStateAndParks) {
  auto journal = std::make_shared<Journal>();
  // Polls for long, however busy the machine.
  auto spawned = Loop::spawn_with_client(
      kLoanOwner,
      [journal](const Client&) -> Result<CounterState> { return CounterState(journal); },
      HandoffSpin{std::chrono::seconds(10), false});
  ASSERT_TRUE(spawned.has_value());
  Loop loop = std::move(*spawned);
  const Client client = loop.client();
  TDB_ASSERT_OK(client.call([](CounterState& state) -> Result<void> {
    state.counter = 10;
    return {};
  }));
  while (!client.queue()->owner_polling()) std::this_thread::yield();

  const std::uint64_t handoffs = owner_handoffs();
  const std::uint64_t loans = owner_loans();
  for (std::uint64_t expected = 11; expected <= 13; ++expected) {
    std::thread::id ran_on;
    EXPECT_EQ(client.call_here_when_idle([&](CounterState& state) -> Result<std::uint64_t> {
      ran_on = std::this_thread::get_id();
      return ++state.counter;
    }),
              Result<std::uint64_t>(expected));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // The poll ended with the first loan: the owner sleeps.
    wait_until_parked(client);
    EXPECT_FALSE(client.queue()->owner_polling());
  }
  EXPECT_EQ(owner_handoffs(), handoffs);
  EXPECT_EQ(owner_loans(), loans + 3);
  TDB_ASSERT_OK(loop.shutdown());
}

TEST(StateLoan, ABusyOwnerRunsTheOperationAsAJobInQueueOrder) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto held = client.submit([=](CounterState&) -> Result<void> {
    started->count_down();
    release->wait();
    journal->add("held");
    return {};
  });
  ASSERT_TRUE(held);
  started->wait();

  const std::uint64_t before = owner_handoffs();
  std::thread::id ran_on;
  std::thread caller([&] {
    TDB_ASSERT_OK(client.call_here_when_idle([&](CounterState&) -> Result<void> {
      ran_on = std::this_thread::get_id();
      journal->add("after");
      return {};
    }));
  });
  // Released once the operation is queued behind the held job.
  while (owner_handoffs() == before) std::this_thread::yield();
  release->count_down();
  caller.join();
  TDB_ASSERT_OK(std::move(*held).wait());
  EXPECT_EQ(journal->entries(), (Strings{"held", "after"}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_NE(ran_on, std::thread::id());
  TDB_ASSERT_OK(loop.shutdown());
}

// Jobs other threads queue during a loan wait for its end, then run; the
// borrower cannot wait for the owner, and what it schedules for the owner
// runs after it.
TEST(StateLoan, WorkQueuedDuringALoanRunsAfterItAndTheBorrowerCannotWaitForTheOwner) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  wait_until_parked(client);

  std::optional<OwnerTicket<std::string>> queued;
  TDB_ASSERT_OK(client.call_here_when_idle([&](CounterState&) -> Result<void> {
    auto nested = client.call(note(journal, "nested"));
    EXPECT_FALSE(nested.has_value());
    if (!nested) {
      EXPECT_EQ(nested.error().message(), kRecursive);
    }
    EXPECT_TRUE(
        client.submit_maintenance([journal](CounterState&) { journal->add("maintenance"); })
            .has_value());
    std::thread other([&] {
      auto ticket = client.submit(note(journal, "queued"));
      if (ticket) queued.emplace(std::move(*ticket));
    });
    other.join();
    journal->add("loan");
    return {};
  }));
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(std::move(*queued).wait(), Result<std::string>("queued"));
  auto fence = client.submit_fence();
  ASSERT_TRUE(fence);
  TDB_ASSERT_OK(std::move(*fence).wait());
  EXPECT_EQ(journal->entries(), (Strings{"loan", "queued", "maintenance"}));
  TDB_ASSERT_OK(loop.shutdown());
}

// For the loan, and only for it, the borrower is the owner to every check
// that asks: the thread identity owned objects compare with, and the session
// gate the owner serves (entering it, or waiting for its barrier, would wait
// for the caller's own permit). Loans nest, each restoring what it found.
TEST(StateLoan, TheBorrowerActsAsTheOwnerThreadForTheLoanOnly) {
  auto journal = std::make_shared<Journal>();
  const auto gate = SessionAdmission::create();
  const auto spawn_serving = [&] {
    auto loop = Loop::spawn_with_client(kLoanOwner, [&](const Client&) -> Result<CounterState> {
      SessionAdmission::serve_on_this_thread(gate.get());
      return CounterState(journal);
    });
    if (!loop) throw std::runtime_error(loop.error().message());
    return std::move(*loop);
  };
  Loop outer = spawn_serving();
  Loop inner = spawn_counter(journal);
  const auto identity_of = [](const Client& client) {
    auto identity = client.call([](CounterState&) -> Result<platform::ThreadIdentity> {
      return platform::current_thread_identity();
    });
    if (!identity) throw std::runtime_error(identity.error().message());
    return *identity;
  };
  const platform::ThreadIdentity outer_owner = identity_of(outer.client());
  const platform::ThreadIdentity inner_owner = identity_of(inner.client());
  const platform::ThreadIdentity self = platform::current_thread_identity();
  wait_until_parked(outer.client());
  wait_until_parked(inner.client());

  struct Seen {
    platform::ThreadIdentity outer_loan = 0, inner_loan = 0, after_inner = 0;
    std::string enter, barrier;
    bool inner_was_lent = false;
  } seen;
  TDB_ASSERT_OK(outer.client().call_here_when_idle([&](CounterState&) -> Result<void> {
    seen.outer_loan = platform::current_thread_identity();
    auto entered = gate->enter();
    seen.enter = entered ? "admitted" : entered.error().message();
    auto barrier = gate->begin_barrier();
    seen.barrier = barrier ? "raised" : barrier.error().message();
    const std::thread::id borrower = std::this_thread::get_id();
    const auto nested = inner.client().call_here_when_idle([&](CounterState&) -> Result<void> {
      seen.inner_loan = platform::current_thread_identity();
      seen.inner_was_lent = std::this_thread::get_id() == borrower;
      return {};
    });
    EXPECT_TRUE(nested.has_value());
    seen.after_inner = platform::current_thread_identity();
    return {};
  }));
  EXPECT_EQ(seen.outer_loan, outer_owner);
  EXPECT_EQ(seen.enter, kRecursive);
  EXPECT_EQ(seen.barrier, kRecursive);
  EXPECT_TRUE(seen.inner_was_lent);
  EXPECT_EQ(seen.inner_loan, inner_owner);
  EXPECT_EQ(seen.after_inner, outer_owner);

  // Back to itself: its own identity, and a caller the gate admits.
  EXPECT_EQ(platform::current_thread_identity(), self);
  EXPECT_FALSE(outer.client().is_owner());
  auto permit = gate->enter();
  EXPECT_TRUE(permit.has_value());
  TDB_ASSERT_OK(outer.shutdown());
  TDB_ASSERT_OK(inner.shutdown());
}

TEST(StateLoan, AShutdownBegunDuringALoanClosesTheStateAfterIt) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  wait_until_parked(client);

  Result<void> shut_down;
  std::thread closer;
  TDB_ASSERT_OK(client.call_here_when_idle([&](CounterState&) -> Result<void> {
    closer = std::thread([&] {
      shut_down = loop.shutdown([](CounterState& state) { return state.close(); });
    });
    while (client.queue()->accepting()) std::this_thread::yield();
    journal->add("loan");
    return {};
  }));
  closer.join();
  TDB_ASSERT_OK(shut_down);
  EXPECT_EQ(journal->entries(), (Strings{"loan", "close", "dropped"}));
  // A stopped owner lends nothing: the call is refused as a job would be.
  TDB_ASSERT_ERROR(client.call_here_when_idle(note(journal, "late")),
                   ErrorKind::StorageUnavailable, kClosed);
}

TEST(StateLoan, AThrowingOperationStopsTheOwnerAsAThrowingJobDoes) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  wait_until_parked(client);
  TDB_ASSERT_ERROR(client.call_here_when_idle([](CounterState&) -> Result<int> {
    throw std::logic_error("unexpected");
  }),
                   ErrorKind::InternalFailure, kPanicked);
  TDB_ASSERT_ERROR(client.call(note(journal, "next")), ErrorKind::StorageUnavailable, kClosed);
  TDB_ASSERT_ERROR(loop.shutdown(), ErrorKind::InternalFailure, kTerminated);
  EXPECT_EQ(journal->entries(), (Strings{"dropped"}));
}

// What background work on the owner reads without the lock: every call
// taken, by a loan or as a job, is counted, and a client job queued behind
// a busy owner is seen waiting until the owner takes it.
TEST(StateLoan, CallsTakenAreCountedAndAClientJobWaitingBehindABusyOwnerIsSeen) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  const OwnerQueue& queue = *client.queue();
  wait_until_parked(client);
  const std::uint64_t before = queue.client_calls_taken();
  TDB_ASSERT_OK(client.call_here_when_idle([](CounterState&) -> Result<void> { return {}; }));
  EXPECT_EQ(queue.client_calls_taken(), before + 1);

  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = client.submit([&entered, released](CounterState&) -> Result<void> {
    entered.count_down();
    released.wait();
    return {};
  });
  ASSERT_TRUE(busy.has_value());
  entered.wait();
  EXPECT_FALSE(queue.client_job_waiting());
  auto waiting = client.submit([](CounterState&) -> Result<void> { return {}; });
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(queue.client_job_waiting());
  release.set_value();
  TDB_ASSERT_OK(std::move(*busy).wait());
  TDB_ASSERT_OK(std::move(*waiting).wait());
  EXPECT_FALSE(queue.client_job_waiting());
  EXPECT_EQ(queue.client_calls_taken(), before + 3);
}

}  // namespace
}  // namespace tessoradb::runtime::state_loan_test
