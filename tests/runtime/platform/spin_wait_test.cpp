/*
 * Tests the two parts that decide whether a thread may poll: a watch that judges CPU contention
 * from kernel counters, and a limited set of polling turns. The watch tests use a made-up clock
 * and running totals, so no real time passes and each window's outcome is fixed. A contended
 * window starts a back-off, during which the watch keeps answering true; later windows lengthen or
 * shorten the next one. The turn tests check the limit first on one thread, then with four threads
 * competing for a single turn.
 */
#include "runtime/platform/spin_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tessoradb::runtime::platform::spin_wait_test {
namespace {

constexpr std::int64_t kWindow = ContentionWatch::kWindowNs;
// Exactly the limit, which must still pass as quiet: the first case below expects false for it.
constexpr std::uint64_t kQuietPreemptions = ContentionWatch::kPreemptionsPerWindow;
constexpr std::uint64_t kBusyPreemptions = 10 * ContentionWatch::kPreemptionsPerWindow;
constexpr std::uint64_t kBusyWait = 2 * ContentionWatch::kCpuWaitPerWindowNs;
constexpr std::size_t kFirstBackoffWindows = ContentionWatch::kFirstBackoffNs / kWindow;

// Contended for each window of the first back-off, then `after`.
std::vector<bool> quiet_period_then(bool first_after, bool second_after) {
  // With N back-off windows, the busy window that starts the back-off gives the first true, and
  // the N - 1 windows after it give the rest.
  std::vector<bool> answers(kFirstBackoffWindows, true);
  answers.push_back(first_after);
  answers.push_back(second_after);
  return answers;
}

// One window's worth of what the kernel reported, added to the totals.
struct Window {
  std::uint64_t preemptions = 0;
  std::uint64_t cpu_wait_ns = 0;
  // Windows may last longer than kWindow when nobody asks.
  std::int64_t length = kWindow;
};

// Feeds `windows` after a first sample at time zero; returns the watch's
// answer after each.
std::vector<bool> judge(ContentionWatch& watch, std::int64_t& now, std::uint64_t& preemptions,
                        std::uint64_t& waited, const std::vector<Window>& windows) {
  std::vector<bool> contended;
  for (const Window& w : windows) {
    // The caller's clock and totals are advanced in place, so successive calls continue one
    // timeline. The watch is given totals, not the amounts of a window, and has to work from
    // differences.
    now += w.length;
    preemptions += w.preemptions;
    waited += w.cpu_wait_ns;
    contended.push_back(watch.sample(now, preemptions, waited));
  }
  return contended;
}

TEST(ContentionWatch, JudgesOnlyWindowsWithPollingAllowed) {
  const Window quiet{0, 0};
  // Each busy window exceeds one limit and leaves the other measure at zero, so either measure
  // alone must be enough to report contention.
  const Window busy_preempted{kBusyPreemptions, 0};
  const Window busy_waiting{0, kBusyWait};
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::vector<bool> contended;
  };
  // In the last case, 10 times the per-window limit is spread over 20 windows. That is half the
  // limit per window, so the answer is false.
  const std::vector<Case> cases = {
      {"free CPUs",
       {quiet, Window{kQuietPreemptions, ContentionWatch::kCpuWaitPerWindowNs}, quiet},
       {false, false, false}},
      {"preempted", {busy_preempted}, {true}},
      {"waiting for a CPU", {busy_waiting}, {true}},
      // The first back-off: the windows within it are not judged, whatever
      // they show (parked threads' wake-ups preempt their wakers), nor the
      // first after it (late reports of those wake-ups).
      {"a quiet period ignores what it sees",
       std::vector<Window>(kFirstBackoffWindows + 2, busy_preempted),
       quiet_period_then(false, false)},
      {"a rate, not a count: a long quiet window may hold many preemptions",
       {Window{kBusyPreemptions, 0, 20 * kWindow}},
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentionWatch watch;
    std::int64_t now = 1'000'000'000;
    // Totals start well above zero: the first sample is only a baseline, and counting what came
    // before it would distort the first window.
    std::uint64_t preemptions = 12345;
    std::uint64_t waited = 678;
    EXPECT_FALSE(watch.sample(now, preemptions, waited));
    EXPECT_EQ(judge(watch, now, preemptions, waited, c.windows), c.contended);
  }
}

TEST(ContentionWatch, BacksOffLongerWhileProbesStayBusyAndShorterOnceTheyAreQuiet) {
  ContentionWatch watch;
  std::int64_t now = 0;
  std::uint64_t preemptions = 0;
  std::uint64_t waited = 0;
  watch.sample(now, preemptions, waited);
  // Each busy probe: wait out the back-off, let one window absorb late
  // reports, then judge one busy window.
  auto probe = [&](const Window& window) {
    // Ends with the clock at least one window past the back-off, so the next window lies wholly
    // after the one that absorbs late reports and is judged.
    while (now < watch.quiet_until_ns() + kWindow)
      judge(watch, now, preemptions, waited, {Window{}});
    judge(watch, now, preemptions, waited, {window});
  };
  std::vector<std::int64_t> backoffs;
  for (int k = 0; k < 6; ++k) {
    probe(Window{kBusyPreemptions, 0});
    backoffs.push_back(watch.backoff_ns());
  }
  EXPECT_EQ(backoffs.front(), ContentionWatch::kFirstBackoffNs);
  for (std::size_t k = 1; k < backoffs.size(); ++k) {
    // Each busy probe multiplies the back-off until the cap holds it; six probes must be enough to
    // reach the cap.
    EXPECT_EQ(backoffs[k], std::min(backoffs[k - 1] * ContentionWatch::kBackoffGrowth,
                                    ContentionWatch::kLongestBackoffNs));
  }
  EXPECT_EQ(backoffs.back(), ContentionWatch::kLongestBackoffNs);
  // Quiet probes halve it until polling stays on.
  probe(Window{});
  EXPECT_EQ(watch.backoff_ns(), ContentionWatch::kLongestBackoffNs / 2);
  EXPECT_FALSE(watch.sample(now + kWindow, preemptions, waited));
  int windows = 0;
  // The totals no longer change, so every window here is quiet. `t` starts two windows on because
  // the sample above already used the first. The loop ends only when the back-off reaches exactly
  // zero, so shrinking towards it is not enough.
  for (std::int64_t t = now + 2 * kWindow; watch.backoff_ns() != 0; t += kWindow, ++windows) {
    ASSERT_FALSE(watch.sample(t, preemptions, waited));
  }
  EXPECT_LE(windows, 8);
}

TEST(PollingTurns, LeaveOneUsableCpuToTheThreadsThatWork) {
  struct Case {
    unsigned cpus;
    unsigned turns;
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{8, 7}}) {
    SCOPED_TRACE(c.cpus);
    PollingTurns turns(c.cpus);
    std::vector<PollingTurn> held;
    for (unsigned k = 0; k < c.turns; ++k) {
      std::optional<PollingTurn> turn = PollingTurn::take(turns);
      ASSERT_TRUE(turn.has_value());
      // Moving must carry the turn along: if the emptied optional also handed it back, the held
      // count below would fall short.
      held.push_back(std::move(*turn));
    }
    EXPECT_FALSE(turns.available());
    EXPECT_FALSE(PollingTurn::take(turns).has_value());
    // Read after the refused take, which must not have changed the count.
    EXPECT_EQ(turns.held(), c.turns);
    held.clear();
    EXPECT_EQ(turns.held(), 0U);
    // With one CPU there are no turns at all, so none is available even when none is held.
    EXPECT_EQ(turns.available(), c.turns > 0);
  }
}

TEST(PollingTurns, ATurnHandedBackWhileAnotherThreadAsksIsTakenAndNeverOverbooked) {
  // Two CPUs leave one turn, so two threads inside the block at once means overbooking.
  PollingTurns turns(2);
  std::atomic<int> polling{0};
  std::atomic<bool> overbooked{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20'000; ++k) {
        if (std::optional<PollingTurn> turn = PollingTurn::take(turns)) {
          // fetch_add returns the value before the add, so a sum above 1 means another holder is
          // still inside.
          if (polling.fetch_add(1) + 1 > 1) overbooked = true;
          taken.fetch_add(1, std::memory_order_relaxed);
          // Comes before `turn` is destroyed at the end of the block. The other way round, the
          // next holder could count itself in first and look like an overbooking.
          polling.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overbooked.load());
  // Many of the 80,000 attempts may be refused, so only some success is required.
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(turns.held(), 0U);
  // An unlimited turn takes nothing.
  { const PollingTurn free_turn = PollingTurn::unlimited(); }
  // Destroying the unlimited turn must not hand back a turn that was never taken.
  EXPECT_EQ(turns.held(), 0U);
}

}  // namespace
}  // namespace tessoradb::runtime::platform::spin_wait_test
