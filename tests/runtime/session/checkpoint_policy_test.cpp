// The checkpoint bookkeeping on its own: option checks, generations that
// make queued soft checkpoints stale, completion accounting and the
// counters' end.
#include "runtime/session/checkpoint_policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tessoradb::runtime {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Soft limit 100 and forced threshold 200, small enough for the byte counts below to be followed
// by hand.
constexpr CheckpointOptions kSmall{100, 200};

// Each row that breaks several rules pins which one is reported: 0/0 fails on the soft limit
// before the forced threshold is looked at. Equal limits, as in 10/10, are accepted.
TEST(CheckpointOptionsTest, RefusalsComeInOrder) {
  struct Row {
    std::uint64_t soft;
    std::uint64_t forced;
    const char* message;  // null: accepted
  };
  const Row rows[] = {
      {0, 0, "checkpoint soft limit must be a positive integer"},
      {0, 10, "checkpoint soft limit must be a positive integer"},
      {10, 0, "forced checkpoint threshold must be a positive integer"},
      {10, 9, "forced checkpoint threshold must not be below the soft limit"},
      {10, 10, nullptr},
      {67'108'864, 134'217'728, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.soft) + "/" + std::to_string(row.forced));
    const auto options = CheckpointOptions::create(row.soft, row.forced);
    if (row.message == nullptr) {
      ASSERT_TRUE(options.has_value());
      EXPECT_EQ(*options, (CheckpointOptions{row.soft, row.forced}));
    } else {
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(options.error().message(), row.message);
    }
  }
  // The defaults are 64 MiB and 128 MiB, the same pair the last row accepts.
  EXPECT_EQ(CheckpointOptions{}, (CheckpointOptions{67'108'864, 134'217'728}));
}

// The first argument of observe is the log size, the second whether the statement made it grow.
// Size alone never raises due, but a size below the soft limit clears it even after a read.
TEST(CheckpointRuntimeTest, OnlyAGrowingStatementRaisesDueAndAnyLowersIt) {
  CheckpointRuntime runtime(kSmall);
  runtime.observe(150, false);
  EXPECT_FALSE(runtime.due()) << "a read past the soft limit";
  runtime.observe(150, true);
  EXPECT_TRUE(runtime.due());
  runtime.observe(150, false);
  EXPECT_TRUE(runtime.due()) << "stays due until the log is below the limit";
  runtime.observe(99, false);
  EXPECT_FALSE(runtime.due());
}

// A soft checkpoint carries the generation it was scheduled under. A manual checkpoint moves the
// generation on, so the queued one is recognised as outdated when it finally gets to run.
TEST(CheckpointRuntimeTest, ACommandMakesTheQueuedSoftCheckpointStale) {
  CheckpointRuntime runtime(kSmall);
  runtime.observe(150, true);
  const std::uint64_t queued = runtime.schedule();
  ASSERT_TRUE(runtime.soft_submitted(queued).has_value());
  ASSERT_TRUE(runtime.begin_manual().has_value());
  EXPECT_FALSE(runtime.scheduled());
  // False is a successful answer meaning there is nothing to run; an error would not compare equal
  // to it.
  EXPECT_EQ(runtime.begin_soft(queued, 150, true), false);
  EXPECT_EQ(runtime.status(150).stale_commands, 1u);
  // Counts submissions, so the one that went stale stays counted.
  EXPECT_EQ(runtime.status(150).soft_scheduled, 1u);
  EXPECT_EQ(runtime.status(150).manual, 1u);

  // The current generation's soft checkpoint runs only when it still has
  // something to do.
  const std::uint64_t current = runtime.schedule();
  // 50 is below the soft limit of 100, so the checkpoint is dropped and both due and scheduled are
  // cleared. That is why the next step has to observe growth again.
  EXPECT_EQ(runtime.begin_soft(current, 50, true), false) << "the log shrank meanwhile";
  EXPECT_FALSE(runtime.due());
  EXPECT_FALSE(runtime.scheduled());
  runtime.observe(150, true);
  EXPECT_EQ(runtime.begin_soft(runtime.schedule(), 150, false), false) << "not quiescent";
  // Same size and same generation as the refused call before it; only quiescence differs.
  EXPECT_EQ(runtime.begin_soft(runtime.schedule(), 150, true), true);

  // A generation that was never scheduled cannot be confirmed as submitted.
  EXPECT_FALSE(runtime.soft_submitted(runtime.generation() + 1).has_value());
  // Scheduling and then unscheduling leaves the generation current but nothing scheduled, so the
  // next confirmation fails on the missing schedule, not on its number.
  runtime.unschedule(runtime.schedule());
  const auto disagrees = runtime.soft_submitted(runtime.generation());
  ASSERT_FALSE(disagrees.has_value());
  EXPECT_EQ(disagrees.error().message(), "checkpoint soft submission state disagrees");
}

// Both conditions must hold: 199 is one byte short, and 500 is large enough but not eligible. The
// refusals leave the generation at 0 and are not counted as attempts; only the call at exactly 200
// does both.
TEST(CheckpointRuntimeTest, ForcedCheckpointsOnlyWhenEligibleAtTheThreshold) {
  CheckpointRuntime runtime(kSmall);
  EXPECT_EQ(runtime.begin_forced_checkpoint(199, true), false);
  EXPECT_EQ(runtime.begin_forced_checkpoint(500, false), false);
  EXPECT_EQ(runtime.generation(), 0u);
  EXPECT_EQ(runtime.begin_forced_checkpoint(200, true), true);
  EXPECT_EQ(runtime.generation(), 1u);
  EXPECT_TRUE(runtime.due());
  EXPECT_EQ(runtime.status(0).forced_attempts, 1u);
}

TEST(CheckpointRuntimeTest, CompletionAndFailureAccounting) {
  CheckpointRuntime runtime(kSmall);
  // The arguments are the log size before, the size after and the pages verified: 300 - 40 gives
  // the 260 reclaimed bytes expected below, and 40 is under the soft limit, so due is off.
  ASSERT_TRUE(runtime.complete(300, 40, 5).has_value());
  CheckpointStatus status = runtime.status(40);
  EXPECT_EQ(status.completed, 1u);
  EXPECT_EQ(status.verified_pages, 5u);
  EXPECT_EQ(status.reclaimed_bytes, 260u);
  EXPECT_FALSE(status.due);

  // The log grew from 120 to 130. An unsigned 120 - 130 would wrap to a huge number, so the
  // reclaimed total has to stay at 260.
  ASSERT_TRUE(runtime.complete(120, 130, 0).has_value());
  status = runtime.status(130);
  EXPECT_EQ(status.reclaimed_bytes, 260u) << "a log that grew reclaims nothing";
  EXPECT_TRUE(status.due) << "still at or above the soft limit";

  // A failure makes a checkpoint due whatever the log size.
  runtime.fail();
  EXPECT_EQ(runtime.status(0).failures, 1u);
  EXPECT_TRUE(runtime.due());
  ASSERT_TRUE(runtime.invalidate().has_value());
  EXPECT_FALSE(runtime.due());
}

// Each row starts one counter, or the generation, at its maximum and takes a step that would push
// it further. The step has to fail without touching the others: a completion that overflows the
// verified pages, for example, must not have counted itself as completed already.
TEST(CheckpointRuntimeTest, CountersFailAtTheirEndAndChangeNothing) {
  struct Row {
    const char* name;
    CheckpointStatus counters;
    std::uint64_t generation;
    // A plain function pointer, so the lambdas used as steps cannot capture anything.
    Result<void> (*step)(CheckpointRuntime&);
  };
  const auto manual = [](CheckpointRuntime& r) { return r.begin_manual(); };
  // Drops the bool so that the step fits the table's signature. 1'000 is past the threshold and
  // eligible, so the call gets as far as its counters.
  const auto forced = [](CheckpointRuntime& r) -> Result<void> {
    auto begun = r.begin_forced_checkpoint(1'000, true);
    if (!begun) return std::unexpected(begun.error());
    return {};
  };
  const auto complete = [](CheckpointRuntime& r) { return r.complete(300, 0, 1); };
  const auto submitted = [](CheckpointRuntime& r) { return r.soft_submitted(r.schedule()); };
  const auto invalidate = [](CheckpointRuntime& r) { return r.invalidate(); };
  const Row rows[] = {
      {"checkpoint manual counter", {.manual = kMax}, 0, manual},
      {"checkpoint command generation", {}, kMax, manual},
      {"forced checkpoint attempt counter", {.forced_attempts = kMax}, 0, forced},
      {"checkpoint completed counter", {.completed = kMax}, 0, complete},
      {"checkpoint verified-page counter", {.verified_pages = kMax}, 0, complete},
      {"checkpoint reclaimed-byte counter", {.reclaimed_bytes = kMax}, 0, complete},
      {"checkpoint soft-scheduled counter", {.soft_scheduled = kMax}, 0, submitted},
      {"checkpoint command generation", {}, kMax, invalidate},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeds the counters and the generation directly, since no test could count up to the maximum.
    CheckpointRuntime runtime(kSmall, row.counters, row.generation);
    const CheckpointStatus before = runtime.status(0);
    const auto failed = row.step(runtime);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(failed.error().message(), std::string(row.name) + " overflowed");
    CheckpointStatus after = runtime.status(0);
    after.scheduled = before.scheduled;  // the submission row schedules first
    EXPECT_EQ(after, before);
    EXPECT_EQ(runtime.generation(), row.generation);
  }

  // A failure has no error to return, so its counter stops at the maximum instead of reporting an
  // overflow.
  CheckpointRuntime saturated(kSmall, {.failures = kMax}, 0);
  saturated.fail();
  EXPECT_EQ(saturated.status(0).failures, kMax);
  EXPECT_FALSE(saturated.due()) << "nothing changes at the failure counter's end";
}

}  // namespace
}  // namespace tessoradb::runtime
