/*
 * Checks how an owner and its clients poll for each other for a limited time before they sleep.
 * The first tests take the parts alone: the standard budget, the polling function with its three
 * possible ends, and the gate that cuts polling down after budgets run out. The others start an
 * owner loop with a chosen budget and use the queue's park counters and running flag to tell a
 * poll from a sleep.
 */
#include "runtime/owner/handoff_spin.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/owner/owner_loop.hpp"
#include "runtime/owner/owner_test_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::handoff_spin_test {
namespace {

using owner_test::CounterState;
using owner_test::Journal;
using Client = OwnerClient<CounterState>;
using Loop = OwnerLoop<CounterState>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr platform::ThreadName kPollingOwner{"tessoradb_runtime-polling-owner", "tdb-poll-owner"};

// Far longer than any test runs: an owner or client with this budget that
// waits it out shows up as a test that hangs, not one that passes.
constexpr HandoffSpin kEndless{seconds(600)};
// Short enough to run out in every wait that is meant to end in a park, such as the 50 ms job
// below.
constexpr HandoffSpin kShort{milliseconds(1)};

Loop spawn_polling(const std::shared_ptr<Journal>& journal, HandoffSpin spin) {
  auto loop = Loop::spawn_with_client(
      kPollingOwner, [journal](const Client&) -> Result<CounterState> { return CounterState(journal); },
      spin);
  if (!loop) throw std::runtime_error(loop.error().message());
  return std::move(*loop);
}

// Returns the counter after adding one, so the first call on a fresh state gives 1 and the second
// gives 2. A lost or repeated job would show in the number.
Result<std::uint64_t> count(const Client& client) {
  return client.call([](CounterState& state) -> Result<std::uint64_t> { return ++state.counter; });
}

// Waits (bounded) until the owner sleeps with nobody having woken it.
void wait_until_owner_parked(const OwnerQueue& queue, std::uint64_t parks_at_least) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(30);
  // Both conditions matter: the flag says that the owner sleeps now, the counter that it has gone
  // to sleep often enough. With the earlier count plus one, the caller waits for a new park and
  // not the one it already saw.
  while (queue.owner_running() || queue.parks().owner < parks_at_least) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the owner never parked";
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(HandoffSpin, TheStandardBudgetNeverPollsOnOneUsableCpu) {
  if (platform::usable_cpu_count() > 1) {
    EXPECT_TRUE(HandoffSpin::standard().polls());
    EXPECT_TRUE(HandoffSpin::standard().yields_to_busy_machine);
  }
  // Starts as true so that a failed assertion in the thread, which returns early, cannot leave the
  // value the test hopes for.
  bool polls_on_one_cpu = true;
  // The affinity call with pid 0 changes the calling thread alone, so a thread of its own keeps
  // the restriction away from the rest of the test process.
  std::thread pinned([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // Takes the first CPU the thread is allowed to use, since CPU 0 may be outside the mask it was
    // given.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(platform::usable_cpu_count(), 1U);
    polls_on_one_cpu = HandoffSpin::standard().polls();
  });
  pinned.join();
  EXPECT_FALSE(polls_on_one_cpu);
  EXPECT_FALSE(HandoffSpin::none().polls());
}

TEST(HandoffSpin, PollingEndsOnAnswerOnAStoppedPeerOrOnTheBudget) {
  // An answer wins over a stopped peer: both hold here and the result is Ready.
  EXPECT_EQ(poll_for(kEndless, [] { return true; }, [] { return false; }), PollEnd::Ready);
  // Without a budget nothing is polled: only the first look counts.
  int looks = 0;
  // The condition would turn true on a second look, so a spent budget together with a count of 1
  // proves that there was none.
  EXPECT_EQ(poll_for(HandoffSpin::none(), [&] { return ++looks > 1; }, [] { return true; }),
            PollEnd::BudgetSpent);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(poll_for(kEndless, [] { return false; }, [] { return false; }),
            PollEnd::PeerStopped);
  // A peer that answers as it stops is heard.
  bool answered = false;
  // The answer appears during the check on the peer, after the first look has failed. Ready is
  // possible only if the poll looks once more after it learns that the peer has stopped.
  EXPECT_EQ(poll_for(kEndless, [&] { return answered; },
                     [&] {
                       answered = true;
                       return false;
                     }),
            PollEnd::Ready);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poll_for(kShort, [] { return false; }, [] { return true; }), PollEnd::BudgetSpent);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShort.budget);
}

TEST(HandoffSpin, AGateClosesAfterPollsRunOutAndReopensOnAnAnswer) {
  struct Case {
    const char* name;
    std::vector<PollEnd> ends;
    // Of the next 64 opportunities, how many poll.
    int open_of_64;
  };
  // Four spent budgets in a row leave 2 open polls out of 64, one in 32, so a closed gate still
  // tries now and then. One spent budget or twenty stopped peers leave all 64 open, and a Ready
  // after the four brings back the full 64.
  const std::vector<Case> cases = {
      {"fresh", {}, 64},
      {"one budget spent", {PollEnd::BudgetSpent}, 64},
      {"budgets spent in a row",
       {PollEnd::BudgetSpent, PollEnd::BudgetSpent, PollEnd::BudgetSpent, PollEnd::BudgetSpent},
       2},
      {"stopped peers say nothing of the machine",
       std::vector<PollEnd>(20, PollEnd::PeerStopped),
       64},
      {"an answer reopens",
       {PollEnd::BudgetSpent, PollEnd::BudgetSpent, PollEnd::BudgetSpent, PollEnd::BudgetSpent,
        PollEnd::Ready},
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case, because it carries its record from one call to the next.
    PollGate gate;
    for (PollEnd end : c.ends) gate.record(end);
    int open = 0;
    for (int i = 0; i < 64; ++i) open += gate.open() ? 1 : 0;
    EXPECT_EQ(open, c.open_of_64);
  }
}

TEST(OwnerHandoff, AClientWhoseJobOutlastsTheBudgetParksAndStillGetsItsReply) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_polling(journal, kShort);
  const Client client = loop.client();
  const std::uint64_t before = client.queue()->parks().clients;
  auto reply = client.call([](CounterState& state) -> Result<std::uint64_t> {
    std::this_thread::sleep_for(milliseconds(50));
    return ++state.counter;
  });
  EXPECT_EQ(reply, Result<std::uint64_t>(1U));
  EXPECT_GE(client.queue()->parks().clients, before + 1);
  TDB_ASSERT_OK(loop.shutdown());
}

TEST(OwnerHandoff, AnOwnerThatFindsNoJobWithinItsBudgetParksAndTheNextJobWakesIt) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_polling(journal, kShort);
  const Client client = loop.client();
  const OwnerQueue& queue = *client.queue();
  // The first park has to be over before the counter is read, or the second wait could be
  // satisfied by it.
  wait_until_owner_parked(queue, 1);
  const std::uint64_t parks = queue.parks().owner;
  EXPECT_EQ(count(client), Result<std::uint64_t>(1U));
  // The answered client is expected back, so the owner polls; it never
  // comes within the budget, so the owner parks again.
  wait_until_owner_parked(queue, parks + 1);
  // This job finds the owner asleep again. A lost wake-up would leave the call hanging.
  EXPECT_EQ(count(client), Result<std::uint64_t>(2U));
  TDB_ASSERT_OK(loop.shutdown());
}

TEST(OwnerHandoff, AShutdownEndsAnOwnerPollingForItsNextJob) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_polling(journal, kEndless);
  const Client client = loop.client();
  // Answered, the client is expected back: the owner polls for the rest of
  // the test unless the shutdown reaches it.
  EXPECT_EQ(count(client), Result<std::uint64_t>(1U));
  EXPECT_TRUE(client.queue()->owner_running());
  TDB_ASSERT_OK(loop.shutdown([](CounterState& state) { return state.close(); }));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"close", "dropped"}));
  TDB_ASSERT_ERROR(count(client), ErrorKind::StorageUnavailable, "local owner is closed");
}

TEST(OwnerHandoff, AClientPollingForAReplyLearnsAtOnceThatItsJobWasDropped) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_polling(journal, kEndless);
  const Client client = loop.client();
  std::latch running(1);
  std::latch fail_now(1);
  // Submitted unguarded so that the exception leaves the job and stops the owner, with no error
  // reply made for the job itself.
  auto failing = client.submit_unguarded([&](CounterState&) -> Result<void> {
    running.count_down();
    fail_now.wait();
    throw std::runtime_error("escaped");
  });
  ASSERT_TRUE(failing.has_value());
  // Makes sure that the owner is inside the failing job before the next one is queued, so that one
  // cannot run first.
  running.wait();
  // Queued behind the failing job and waited for by a thread that polls,
  // since the owner is running: dropped with the lanes, it must end the
  // poll rather than the budget.
  auto behind = client.submit([](CounterState& state) -> Result<std::uint64_t> {
    return ++state.counter;
  });
  ASSERT_TRUE(behind.has_value());
  std::thread waiter([&] {
    TDB_ASSERT_ERROR(std::move(*behind).wait(), ErrorKind::StorageUnavailable,
                     "local owner stopped before completing the submitted operation");
  });
  fail_now.count_down();
  waiter.join();
  TDB_ASSERT_ERROR(std::move(*failing).wait(), ErrorKind::StorageUnavailable,
                   "local owner stopped before completing the submitted operation");
  TDB_ASSERT_ERROR(loop.shutdown(), ErrorKind::InternalFailure,
                   "local owner terminated after an internal panic");
}

TEST(OwnerHandoff, ARousedOwnerPollsForTheJobThatFollowsAndAnUnpolledOneSleepsOn) {
  struct Case {
    const char* name;
    HandoffSpin spin;
    bool polls_after_rouse;
  };
  for (const Case& c : {Case{"polling", kEndless, true}, Case{"parking", HandoffSpin::none(), false}}) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    Loop loop = spawn_polling(journal, c.spin);
    const Client client = loop.client();
    OwnerQueue& queue = *client.queue();
    wait_until_owner_parked(queue, 1);
    const std::uint64_t parks = queue.parks().owner;
    // Wakes the sleeping owner without giving it a job. After the pause an owner with the endless
    // budget is still running, while one without a budget has gone back to sleep.
    queue.rouse();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(queue.owner_running(), c.polls_after_rouse);
    // The job is served in both cases, by the poll or by a fresh wake-up.
    EXPECT_EQ(count(client), Result<std::uint64_t>(1U));
    // Taken by the poll, the job cost the owner no park of its own.
    if (c.polls_after_rouse) {
      EXPECT_EQ(queue.parks().owner, parks);
    }
    TDB_ASSERT_OK(loop.shutdown());
  }
}

}  // namespace
}  // namespace tessoradb::runtime::handoff_spin_test
