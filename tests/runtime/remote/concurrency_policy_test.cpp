// Transfer concurrency policies: the constructors' refusals, the fixed
// limit, and the adaptive policy's worked values step by step.
#include "runtime/remote/concurrency_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

// Observations are saturated unless a test says otherwise, since an adaptive limit moves at the
// end of a window only if enough of them were.
TransferObservation completed(std::uint64_t ns, bool saturated = true) {
  return TransferObservation::create(ns, saturated, TransferOutcome::Completed).value();
}

// Duration 1 is the smallest value create accepts; in this and the next constant the outcome is
// what matters.
const TransferObservation kUnavailable =
    TransferObservation::create(1, false, TransferOutcome::Unavailable).value();
const TransferObservation kFailed =
    TransferObservation::create(1, true, TransferOutcome::Failed).value();

// One observation and the limit it must give.
struct Step {
  TransferObservation observation;
  std::uint64_t limit;
};

// Pairs one observation with a list of limits, one step per limit: eight limits ending in 20 mean
// seven calls that change nothing and an eighth that moves the limit.
std::vector<Step> repeat(TransferObservation observation, std::vector<std::uint64_t> limits) {
  std::vector<Step> steps;
  for (std::uint64_t limit : limits) steps.push_back({observation, limit});
  return steps;
}

// The policy keeps its state from step to step and from phase to phase; the phases only group the
// steps. The counter runs on across them, so a failure names the step's place in the whole
// sequence.
void run_steps(ConcurrencyPolicy& policy, const std::vector<std::vector<Step>>& phases) {
  std::size_t n = 0;
  for (const auto& phase : phases) {
    for (const auto& step : phase) {
      SCOPED_TRACE(n++);
      EXPECT_EQ(policy.observe(step.observation).value(), step.limit);
    }
  }
}

TEST(ConcurrencyPolicy, ConstructorsRefuseInTheirOrder) {
  TDB_ASSERT_ERROR(TransferObservation::create(0, false, TransferOutcome::Completed),
                   ErrorKind::ContractViolation, "service duration must be positive");
  TDB_ASSERT_ERROR(FixedConcurrencyPolicy::create(0), ErrorKind::ContractViolation,
                   "concurrency limit must be positive");
  struct Case {
    std::uint64_t minimum, middle, maximum, window;
    bool has_start;
    std::uint64_t start;
    const char* message;
  };
  // The first row breaks two rules, zero settings and a zero start, and must report the settings.
  // The bounds are tried with the middle below the minimum (2, 1, 4) and above the maximum (1, 8,
  // 4), and the start below and above the range from 1 to 4.
  const Case cases[] = {
      {0, 0, 0, 0, true, 0, "adaptive concurrency settings must be positive"},
      {1, 1, 1, 0, false, 0, "adaptive concurrency settings must be positive"},
      {2, 1, 4, 8, false, 0, "adaptive concurrency bounds are not ordered"},
      {1, 8, 4, 8, false, 0, "adaptive concurrency bounds are not ordered"},
      {1, 2, 4, 8, true, 0, "adaptive concurrency starting limit is outside bounds"},
      {1, 2, 4, 8, true, 5, "adaptive concurrency starting limit is outside bounds"},
      {1, 2, 4, std::uint64_t{1} << 61, false, 0, "adaptive sample window is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TDB_ASSERT_ERROR(AdaptiveConcurrencyPolicy::create(c.minimum, c.middle, c.maximum, c.window,
                                                       c.has_start, c.start),
                     ErrorKind::ContractViolation, c.message);
  }
  // The largest window accepted is one less than the 2^61 refused above.
  TDB_ASSERT_OK(AdaptiveConcurrencyPolicy::create(1, 2, 4, (std::uint64_t{1} << 61) - 1, false, 0));
  EXPECT_TRUE(AdaptiveConcurrencyPolicy::create(1, 2, 4, 8, false, 99).has_value())
      << "the start value is ignored without a start";
}

TEST(ConcurrencyPolicy, AFixedLimitAnswersEveryCall) {
  auto policy = FixedConcurrencyPolicy::create(3).value();
  EXPECT_EQ(policy.start().value(), 3u);
  // No outcome moves a fixed limit: success, unavailability and failure all give 3.
  for (const auto& observation : {completed(5), kUnavailable, kFailed}) {
    EXPECT_EQ(policy.observe(observation).value(), 3u);
  }
  EXPECT_EQ(policy.reset().value(), 3u);
}

TEST(ConcurrencyPolicy, AdaptiveWorkedValues) {
  // Minimum 1, middle 16, maximum 128, a window of 8 and no start, so the limit begins at the
  // minimum.
  auto policy = AdaptiveConcurrencyPolicy::create(1, 16, 128, 8, false, 0).value();
  EXPECT_EQ(policy.start().value(), 1u);
  // The first success jumps from 1 to the middle, 16, and does not count towards the window, as
  // eight more follow before the move to 20. Eight observations of twice the duration then lower
  // 20 to 15. An unavailable outcome acts at once, without waiting for a window, and halves 15 to
  // 7, rounded down.
  run_steps(policy, {
                        {{completed(1'000), 16}},
                        repeat(completed(1'000), {16, 16, 16, 16, 16, 16, 16, 20}),
                        repeat(completed(2'000), {20, 20, 20, 20, 20, 20, 20, 15}),
                        {{kUnavailable, 7}},
                    });
  // Calling start again reports the current limit and does not go back to the minimum; only reset
  // does that.
  EXPECT_EQ(policy.start().value(), 7u);

  // Back to the constructed state: the next success moves to the middle again.
  EXPECT_EQ(policy.reset().value(), 1u);
  run_steps(policy, {{{completed(500), 16}}});
}

TEST(ConcurrencyPolicy, AdaptiveMovesOnlyWhenHalfAWindowWasSaturated) {
  struct Case {
    int saturated;
    std::uint64_t limit;
  };
  // With a window of 8, four saturated observations are just half and move the limit from 16 to
  // 20, while three leave it at 16.
  for (const Case c : {Case{4, 20}, Case{3, 16}}) {
    SCOPED_TRACE(c.saturated);
    auto policy = AdaptiveConcurrencyPolicy::create(1, 4, 128, 8, true, 16).value();
    EXPECT_EQ(policy.start().value(), 16u);
    for (int n = 0; n < 8; ++n) {
      // The saturated observations come first and the others fill up the window, whose eighth
      // observation is the first that can change the limit.
      const auto limit = policy.observe(completed(1'000, n < c.saturated)).value();
      EXPECT_EQ(limit, n < 7 ? 16u : c.limit) << "a start skips the middle limit";
    }
  }
}

TEST(ConcurrencyPolicy, AdaptiveSmallDurationsAndFailures) {
  // The window is 4: three successes before the failed transfer and one after it complete the
  // window and move 4 to 6. Had the failure counted, the window would have closed one step
  // earlier; had it cleared the window, the limit would still be 4. The halvings then go 6, 3, 1
  // and stay at the minimum of 1.
  auto policy = AdaptiveConcurrencyPolicy::create(1, 4, 64, 4, true, 4).value();
  // A failed transfer changes neither the limit nor the window.
  run_steps(policy, {
                        repeat(completed(3), {4, 4, 4}),
                        {{kFailed, 4}},
                        {{completed(3), 6}},
                    });
  // An unavailable outcome halves and discards the window, not below the minimum.
  run_steps(policy, {{{kUnavailable, 3}}, {{kUnavailable, 1}}, {{kUnavailable, 1}}});
}

TEST(ConcurrencyPolicy, TheMonotonicClockNeverDecreases) {
  PlatformMonotonicClock clock;
  std::uint64_t previous = clock.now_ns();
  for (int n = 0; n < 1000; ++n) {
    const std::uint64_t now = clock.now_ns();
    // Equal readings are allowed, since two calls may fall within one tick of the clock.
    EXPECT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
}  // namespace tessoradb::runtime
