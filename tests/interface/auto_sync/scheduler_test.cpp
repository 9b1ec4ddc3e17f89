#include "interface/auto_sync/scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessoradb::runtime {
namespace {

using auto_sync::Conflict;
using auto_sync::Deferred;
using auto_sync::Failed;
using auto_sync::Published;
using auto_sync::Pulled;
using auto_sync::Retryable;
using auto_sync::Unchanged;

TEST(SyncPolicy, RefusesTheFirstIntervalOutOfRangeThenTheOrderings) {
  struct Case {
    std::uint64_t debounce, active, idle, initial, maximum;
    const char* message;
  };
  for (const Case& c : {
           Case{0, 200, 1000, 250, 30000,
                "sync outbound debounce must be between 1 and 86400000 milliseconds"},
           Case{30, 86400001, 0, 250, 30000,
                "sync active pull interval must be between 1 and 86400000 milliseconds"},
           Case{30, 200, 0, 0, 30000,
                "sync idle pull interval must be between 1 and 86400000 milliseconds"},
           Case{30, 200, 1000, 0, 0,
                "sync initial retry interval must be between 1 and 86400000 milliseconds"},
           Case{30, 200, 1000, 250, 86400001,
                "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
           Case{30, 200, 100, 300, 200,
                "sync idle pull interval must be at least the active pull interval"},
           Case{30, 200, 1000, 300, 200,
                "sync maximum retry interval must be at least the initial retry interval"},
       }) {
    SCOPED_TRACE(c.message);
    auto refused =
        SyncPolicy::configured(false, c.debounce, c.active, c.idle, c.initial, c.maximum);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_EQ(SyncPolicy::configured(true, 1, 5, 5, 86400000, 86400000).value(),
            (SyncPolicy{1, 5, 5, 86400000, 86400000, true}));
  EXPECT_EQ(SyncPolicy::configured(false, 30, 200, 1000, 250, 30000).value(), SyncPolicy{});
}

// A bound, automatic scheduler with the default policy, due at once.
AutoSyncScheduler bound_scheduler(SyncPolicy policy = {}) {
  AutoSyncScheduler scheduler;
  scheduler.set_bound(true);
  scheduler.set_policy(policy);
  return scheduler;
}

// Runs the clock down and begins the cycle that is then due.
void run_into_cycle(AutoSyncScheduler& scheduler) {
  scheduler.advance(UINT64_MAX);
  ASSERT_TRUE(scheduler.begin_cycle());
  ASSERT_EQ(scheduler.state(), AutoSyncState::Synchronizing);
}

TEST(AutoSyncScheduler, TheModeFollowsBindingAndPolicy) {
  AutoSyncScheduler scheduler;
  EXPECT_EQ(scheduler.state(), AutoSyncState::Unbound);
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.status().state, AutoSyncState::Unbound);
  EXPECT_FALSE(scheduler.status().delay_armed);
  EXPECT_FALSE(scheduler.begin_cycle());

  scheduler.set_bound(true);
  scheduler.set_policy(SyncPolicy{.manual = true});
  EXPECT_EQ(scheduler.state(), AutoSyncState::Manual);
  scheduler.notify_local_commit();
  scheduler.observe_conflict("r", "dropped in manual mode");
  AutoSyncStatus manual = scheduler.status();
  EXPECT_EQ(manual.state, AutoSyncState::Manual);
  EXPECT_EQ(manual.conflicts, 0u);
  EXPECT_EQ(manual.conflict_reason, std::nullopt);
  EXPECT_FALSE(manual.delay_armed);

  scheduler.set_policy(SyncPolicy{});
  EXPECT_EQ(scheduler.state(), AutoSyncState::Scheduled);
  EXPECT_TRUE(scheduler.status().delay_armed);
  EXPECT_EQ(scheduler.status().delay_ms, 0u);
  EXPECT_TRUE(scheduler.cycle_due());

  scheduler.close();
  EXPECT_FALSE(scheduler.cycle_due());
  scheduler.set_policy(SyncPolicy{.manual = true});
  scheduler.notify_local_commit();
  scheduler.observe_conflict(std::nullopt, "after close");
  EXPECT_EQ(scheduler.state(), AutoSyncState::Closed);
  EXPECT_FALSE(scheduler.status().delay_armed);
  EXPECT_EQ(scheduler.status().conflicts, 0u);
}

TEST(AutoSyncScheduler, FurtherCommitsKeepTheRunningDebounce) {
  AutoSyncScheduler scheduler = bound_scheduler();
  run_into_cycle(scheduler);
  scheduler.finish(Unchanged{});
  ASSERT_EQ(scheduler.state(), AutoSyncState::Idle);
  ASSERT_EQ(scheduler.status().delay_ms, 1000u);

  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.state(), AutoSyncState::Scheduled);
  EXPECT_EQ(scheduler.status().delay_ms, 30u);
  scheduler.advance(10);
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.status().delay_ms, 20u);
  scheduler.advance(10);
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.status().delay_ms, 10u);
  EXPECT_FALSE(scheduler.begin_cycle());
  scheduler.advance(10);
  EXPECT_TRUE(scheduler.begin_cycle());
  EXPECT_EQ(scheduler.status().cycles_started, 2u);
}

// The first commit after a cycle began must not postpone a cycle already
// due sooner than the debounce.
TEST(AutoSyncScheduler, TheFirstCommitAfterACycleNeverPostponesAnEarlierCycle) {
  struct Case {
    const char* name;
    AutoSyncCompletion completion;
    std::uint64_t elapsed;
    std::uint64_t expected_delay;
  };
  const SyncPolicy policy{
      .outbound_debounce_ms = 30, .active_pull_interval_ms = 20, .idle_pull_interval_ms = 40};
  for (const Case& c : {
           Case{"deferred, 25 of 30 ms passed", Deferred{}, 25, 5},
           Case{"idle pull due in 5 ms", Unchanged{}, 35, 5},
           Case{"active pull due in 20 ms", Pulled{}, 0, 20},
           Case{"idle pull due in 40 ms", Unchanged{}, 0, 30},
       }) {
    SCOPED_TRACE(c.name);
    AutoSyncScheduler scheduler = bound_scheduler(policy);
    run_into_cycle(scheduler);
    scheduler.finish(c.completion);
    scheduler.advance(c.elapsed);
    scheduler.notify_local_commit();
    EXPECT_EQ(scheduler.state(), AutoSyncState::Scheduled);
    EXPECT_EQ(scheduler.status().delay_ms, c.expected_delay);
  }
}

TEST(AutoSyncScheduler, FinishingACycleSchedulesTheNextByHowItEnded) {
  struct Case {
    const char* name;
    AutoSyncCompletion completion;
    bool commit_during_cycle;
    AutoSyncState state;
    std::uint64_t delay;
  };
  for (const Case& c : {
           Case{"published", Published{}, false, AutoSyncState::Scheduled, 200},
           Case{"published, more pending", Published{true}, false, AutoSyncState::Scheduled, 30},
           Case{"published, commit meanwhile", Published{}, true, AutoSyncState::Scheduled, 30},
           Case{"pulled", Pulled{}, false, AutoSyncState::Scheduled, 200},
           Case{"pulled, commit meanwhile", Pulled{}, true, AutoSyncState::Scheduled, 30},
           Case{"unchanged", Unchanged{}, false, AutoSyncState::Idle, 1000},
           Case{"unchanged, commit meanwhile", Unchanged{}, true, AutoSyncState::Scheduled, 30},
           Case{"deferred", Deferred{}, false, AutoSyncState::Scheduled, 30},
           Case{"retryable", Retryable{"bucket busy", ErrorKind::Unavailable}, false,
                AutoSyncState::Backoff, 250},
       }) {
    SCOPED_TRACE(c.name);
    AutoSyncScheduler scheduler = bound_scheduler();
    run_into_cycle(scheduler);
    if (c.commit_during_cycle) scheduler.notify_local_commit();
    EXPECT_EQ(scheduler.state(), AutoSyncState::Synchronizing);
    scheduler.finish(c.completion);
    const AutoSyncStatus status = scheduler.status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_TRUE(status.delay_armed);
    EXPECT_EQ(status.delay_ms, c.delay);
    EXPECT_EQ(status.published_cycles, std::holds_alternative<Published>(c.completion) ? 1u : 0u);
    EXPECT_EQ(status.pulled_cycles, std::holds_alternative<Pulled>(c.completion) ? 1u : 0u);
    EXPECT_EQ(status.unchanged_cycles, std::holds_alternative<Unchanged>(c.completion) ? 1u : 0u);
    EXPECT_EQ(status.retryable_failures, std::holds_alternative<Retryable>(c.completion) ? 1u : 0u);
  }
}

TEST(AutoSyncScheduler, RetriesBackOffByDoublingUpToTheMaximum) {
  AutoSyncScheduler scheduler = bound_scheduler();
  std::vector<std::uint64_t> delays;
  for (int failure = 0; failure < 70; ++failure) {
    run_into_cycle(scheduler);
    scheduler.finish(Retryable{"bucket busy", ErrorKind::Unavailable});
    delays.push_back(scheduler.status().delay_ms);
  }
  const std::vector<std::uint64_t> first(delays.begin(), delays.begin() + 9);
  EXPECT_EQ(first,
            (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(delays.back(), 30000u);
  AutoSyncStatus status = scheduler.status();
  EXPECT_EQ(status.consecutive_retryable_failures, 70u);
  EXPECT_EQ(status.retryable_failures, 70u);
  EXPECT_EQ(status.last_error_kind, ErrorKind::Unavailable);
  EXPECT_EQ(status.last_error_message, "bucket busy");

  // A maximum beyond what doubling reaches: the exponent stops at 63 and
  // the product saturates instead of wrapping to a short delay.
  AutoSyncScheduler wide =
      bound_scheduler(SyncPolicy{.retry_initial_ms = 86400000, .retry_max_ms = 86400000});
  for (int failure = 0; failure < 70; ++failure) {
    SCOPED_TRACE(failure);
    run_into_cycle(wide);
    wide.finish(Retryable{"x", ErrorKind::Unavailable});
    EXPECT_EQ(wide.status().delay_ms, 86400000u);
  }

  run_into_cycle(scheduler);
  scheduler.finish(Pulled{});
  status = scheduler.status();
  EXPECT_EQ(status.consecutive_retryable_failures, 0u);
  EXPECT_EQ(status.last_error_kind, std::nullopt);
  EXPECT_EQ(status.last_error_message, std::nullopt);
  run_into_cycle(scheduler);
  scheduler.finish(Retryable{"again", ErrorKind::Unavailable});
  EXPECT_EQ(scheduler.status().delay_ms, 250u);
}

TEST(AutoSyncScheduler, ConflictsAndFailuresWaitForResolution) {
  AutoSyncScheduler scheduler = bound_scheduler();
  run_into_cycle(scheduler);
  scheduler.finish(Conflict{"remote head is not the prepared base", "rev-b"});
  AutoSyncStatus status = scheduler.status();
  EXPECT_EQ(status.state, AutoSyncState::Conflict);
  EXPECT_FALSE(status.delay_armed);
  EXPECT_EQ(status.conflicts, 1u);
  EXPECT_EQ(status.conflict_revision, "rev-b");
  EXPECT_EQ(status.conflict_reason, "remote head is not the prepared base");
  scheduler.notify_local_commit();
  scheduler.advance(UINT64_MAX);
  EXPECT_FALSE(scheduler.begin_cycle());

  scheduler.conflict_resolved();
  status = scheduler.status();
  EXPECT_EQ(status.state, AutoSyncState::Scheduled);
  EXPECT_EQ(status.conflict_revision, std::nullopt);
  EXPECT_EQ(status.conflict_reason, std::nullopt);
  EXPECT_TRUE(scheduler.cycle_due());

  run_into_cycle(scheduler);
  scheduler.finish(Failed{"checkpoint broke", ErrorKind::Integrity});
  status = scheduler.status();
  EXPECT_EQ(status.state, AutoSyncState::Failed);
  EXPECT_EQ(status.failures, 1u);
  EXPECT_EQ(status.last_error_kind, ErrorKind::Integrity);
  EXPECT_FALSE(scheduler.cycle_due());
  scheduler.set_policy(SyncPolicy{});
  EXPECT_EQ(scheduler.state(), AutoSyncState::Scheduled);
  EXPECT_EQ(scheduler.status().last_error_message, std::nullopt);

  // Only Backoff, Conflict and Failed are left by a resolution.
  scheduler.advance(1);
  scheduler.conflict_resolved();
  EXPECT_EQ(scheduler.state(), AutoSyncState::Scheduled);
  // A conflict a stepwise exchange found while the scheduler waited.
  scheduler.observe_conflict(std::nullopt, "found by hand");
  EXPECT_EQ(scheduler.state(), AutoSyncState::Conflict);
  EXPECT_EQ(scheduler.status().conflicts, 2u);
}

// Wins one publication that leaves commits behind: the armed delay.
std::uint64_t win_with_more_pending(AutoSyncScheduler& scheduler) {
  scheduler.advance(UINT64_MAX);
  EXPECT_TRUE(scheduler.begin_cycle());
  scheduler.finish(Published{true});
  return scheduler.status().delay_ms;
}

// Loses a publication and has the host resolve it.
void lose_and_resolve(AutoSyncScheduler& scheduler) {
  scheduler.advance(UINT64_MAX);
  ASSERT_TRUE(scheduler.begin_cycle());
  scheduler.finish(Conflict{"remote head is not the prepared base", "rev-b"});
  scheduler.conflict_resolved();
}

// Delays with the default policy: debounce 30, active pull 200.
constexpr std::uint64_t kDebounce = 30;
constexpr std::uint64_t kActive = 200;

TEST(AutoSyncScheduler, AfterALostPublicationTheNextWinsYieldLongerWhileUnanswered) {
  AutoSyncScheduler scheduler = bound_scheduler();
  scheduler.seed_yields(7);
  lose_and_resolve(scheduler);
  // Ten wins yield, each pause one to two active intervals, doubled per
  // unanswered yield up to sixteen times; commits never bring a yield
  // forward.
  for (const std::uint64_t shortest : {1, 2, 4, 8, 16, 16, 16, 16, 16, 16}) {
    SCOPED_TRACE(shortest);
    const std::uint64_t delay = win_with_more_pending(scheduler);
    EXPECT_TRUE(scheduler.yielding());
    EXPECT_GE(delay, kDebounce + shortest * kActive);
    EXPECT_LE(delay, kDebounce + 2 * shortest * kActive);
    scheduler.advance(delay - 1);
    scheduler.notify_local_commit();
    EXPECT_EQ(scheduler.status().delay_ms, 1u);
    EXPECT_EQ(scheduler.state(), AutoSyncState::Scheduled);
  }
  // Then the other writer counts as gone: back to the debounce.
  EXPECT_EQ(win_with_more_pending(scheduler), kDebounce);
  EXPECT_FALSE(scheduler.yielding());

  // Another lost publication answers: the pause starts from the shortest.
  lose_and_resolve(scheduler);
  EXPECT_LE(win_with_more_pending(scheduler), kDebounce + 2 * kActive);
  EXPECT_GE(win_with_more_pending(scheduler), kDebounce + 2 * kActive);
  lose_and_resolve(scheduler);
  EXPECT_LE(win_with_more_pending(scheduler), kDebounce + 2 * kActive);
}

TEST(AutoSyncScheduler, AWriterThatNeverLostYieldsNowAndThenAndMoreRarelyWhileUnanswered) {
  AutoSyncScheduler scheduler = bound_scheduler();
  // Eight publications, then a yield of one to two active intervals; each
  // unanswered yield doubles the run before the next and its pause.
  for (const std::uint64_t factor : {1, 2, 4, 8, 8}) {
    SCOPED_TRACE(factor);
    for (std::uint64_t win = 1; win < 8 * factor; ++win) {
      ASSERT_EQ(win_with_more_pending(scheduler), kDebounce);
    }
    const std::uint64_t probe = win_with_more_pending(scheduler);
    EXPECT_TRUE(scheduler.yielding());
    EXPECT_GE(probe, kDebounce + factor * kActive);
    EXPECT_LE(probe, kDebounce + 2 * factor * kActive);
  }
  // A lost publication answers: the yields start short again.
  lose_and_resolve(scheduler);
  EXPECT_LE(win_with_more_pending(scheduler), kDebounce + 2 * kActive);
  // A publication that took everything is followed by the active pull, and
  // neither yields nor counts towards one.
  AutoSyncScheduler quiet = bound_scheduler();
  for (int win = 0; win < 20; ++win) {
    quiet.advance(UINT64_MAX);
    ASSERT_TRUE(quiet.begin_cycle());
    quiet.finish(Published{false});
    EXPECT_EQ(quiet.status().delay_ms, kActive);
  }
  for (int win = 0; win < 7; ++win) EXPECT_EQ(win_with_more_pending(quiet), kDebounce);
  // A new policy or a resolution makes a cycle due at once, yield or not.
  EXPECT_GT(win_with_more_pending(quiet), kDebounce);
  quiet.set_policy(SyncPolicy{});
  EXPECT_TRUE(quiet.cycle_due());
  EXPECT_FALSE(quiet.yielding());
}

// The pauses after a lost publication are at least the time this side's own
// catch-up took (the other writer needs about as long), within a bound; the
// time of the cycles themselves counts, and a run of losses is one catch-up.
TEST(AutoSyncScheduler, PausesAfterALossLastAtLeastTheOwnCatchUpWithinABound) {
  struct Case {
    std::uint64_t waited_in_conflict;
    std::uint64_t cycle_time;
    bool lost_twice;
    std::uint64_t catch_up;
    std::uint64_t shortest;
  };
  // Timed from the first loss: the cycles after it count, the one that lost
  // does not.
  for (const Case c : {Case{50, 10, false, 60, kActive}, Case{900, 100, false, 1'000, 1'000},
                       Case{400, 100, true, 1'000, 1'000}, Case{60'000, 0, false, 60'000, 3'000}}) {
    SCOPED_TRACE(c.waited_in_conflict);
    AutoSyncScheduler scheduler = bound_scheduler();
    for (int loss = 0; loss < (c.lost_twice ? 2 : 1); ++loss) {
      scheduler.advance(scheduler.armed_delay_ms().value_or(0));
      ASSERT_TRUE(scheduler.begin_cycle());
      scheduler.advance(c.cycle_time);
      scheduler.finish(Conflict{"remote head is not the prepared base", "rev-b"});
      scheduler.advance(c.waited_in_conflict);
      scheduler.conflict_resolved();
    }
    ASSERT_TRUE(scheduler.begin_cycle());
    scheduler.advance(c.cycle_time);
    scheduler.finish(Published{true});
    EXPECT_EQ(scheduler.last_catch_up_ms(), c.catch_up);
    EXPECT_TRUE(scheduler.yielding());
    const std::uint64_t delay = *scheduler.armed_delay_ms();
    EXPECT_GE(delay, kDebounce + c.shortest);
    EXPECT_LE(delay, kDebounce + 2 * c.shortest);
  }
}

// Commits the scheduler is told of.
void commit(AutoSyncScheduler& scheduler, std::uint64_t commits) {
  for (std::uint64_t i = 0; i < commits; ++i) scheduler.notify_local_commit();
}

// A contended side's unpublished commits are answered later the further
// they pass the bound, up to a short limit; an uncontended side, a manual or
// unbound one, is never held back.
TEST(AutoSyncScheduler, CommitsPastABacklogAreAnsweredLaterOnlyWhileAnotherWriterPublishes) {
  struct Case {
    std::uint64_t unpublished;
    std::uint64_t pace_ms;
  };
  for (const Case c : {Case{1, 0}, Case{200, 0}, Case{201, 1}, Case{210, 2}, Case{300, 11},
                       Case{389, 19}, Case{390, 20}, Case{100'000, 20}}) {
    SCOPED_TRACE(c.unpublished);
    AutoSyncScheduler contended = bound_scheduler();
    lose_and_resolve(contended);
    commit(contended, c.unpublished);
    EXPECT_EQ(contended.commit_pace_ms(), c.pace_ms);

    // Never lost: the same backlog runs at full speed.
    AutoSyncScheduler alone = bound_scheduler();
    commit(alone, c.unpublished);
    EXPECT_EQ(alone.commit_pace_ms(), 0u);
  }

  // Waiting for the host to resolve a conflict counts as contended too.
  AutoSyncScheduler waiting = bound_scheduler();
  run_into_cycle(waiting);
  waiting.finish(Conflict{"remote head is not the prepared base", "rev-b"});
  commit(waiting, 1'000);
  EXPECT_EQ(waiting.commit_pace_ms(), 20u);

  // A won publication takes what was committed before its cycle began;
  // what came during the cycle is still unpublished.
  AutoSyncScheduler winner = bound_scheduler();
  lose_and_resolve(winner);
  commit(winner, 1'000);
  winner.advance(UINT64_MAX);
  ASSERT_TRUE(winner.begin_cycle());
  commit(winner, 250);
  EXPECT_EQ(winner.commit_pace_ms(), 20u);
  winner.finish(Published{true});
  EXPECT_EQ(winner.commit_pace_ms(), 6u);

  // Once the yields after the loss are spent without another loss, the
  // other writer counts as gone.
  for (int win = 0; win < 10; ++win) win_with_more_pending(winner);
  commit(winner, 1'000);
  EXPECT_EQ(winner.commit_pace_ms(), 0u);

  // Manual, unbound and closed schedulers never pace.
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    AutoSyncScheduler scheduler = bound_scheduler();
    lose_and_resolve(scheduler);
    commit(scheduler, 1'000);
    ASSERT_EQ(scheduler.commit_pace_ms(), 20u);
    if (mode == 0) scheduler.set_policy(SyncPolicy{.manual = true});
    if (mode == 1) scheduler.set_bound(false);
    if (mode == 2) scheduler.close();
    EXPECT_EQ(scheduler.commit_pace_ms(), 0u);
  }
}

// Two clients that yield the same way must not draw the same pauses, or
// their yields could keep ending together.
TEST(AutoSyncScheduler, SchedulersDrawTheirPausesApart) {
  AutoSyncScheduler first = bound_scheduler();
  AutoSyncScheduler second = bound_scheduler();
  lose_and_resolve(first);
  lose_and_resolve(second);
  int same = 0;
  for (int round = 0; round < 16; ++round) {
    lose_and_resolve(first);
    lose_and_resolve(second);
    same += win_with_more_pending(first) == win_with_more_pending(second) ? 1 : 0;
  }
  EXPECT_LT(same, 4);
}

TEST(AutoSyncScheduler, FinishOutsideACycleIsIgnored) {
  AutoSyncScheduler scheduler = bound_scheduler();
  const AutoSyncStatus before = scheduler.status();
  scheduler.finish(Published{});
  scheduler.finish(Failed{"late", ErrorKind::Unavailable});
  EXPECT_EQ(scheduler.status(), before);

  // A cycle still running when the session closed changes nothing either.
  run_into_cycle(scheduler);
  scheduler.close();
  const AutoSyncStatus closed = scheduler.status();
  scheduler.finish(Published{});
  EXPECT_EQ(scheduler.status(), closed);
}

TEST(AutoSyncScheduler, AManualOrUnboundSchedulerEndsACycleInItsOwnMode) {
  for (const bool unbind : {false, true}) {
    SCOPED_TRACE(unbind ? "unbound" : "manual");
    AutoSyncScheduler scheduler = bound_scheduler();
    run_into_cycle(scheduler);
    if (unbind) {
      scheduler.set_bound(false);
    } else {
      // A new policy during a cycle waits for its end.
      scheduler.set_policy(SyncPolicy{.manual = true});
      EXPECT_EQ(scheduler.state(), AutoSyncState::Synchronizing);
    }
    scheduler.finish(Retryable{"x", ErrorKind::Unavailable});
    EXPECT_EQ(scheduler.state(), unbind ? AutoSyncState::Unbound : AutoSyncState::Manual);
    EXPECT_FALSE(scheduler.status().delay_armed);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
