// The automatic-sync driver slot of a session: the policy decides whether a
// driver runs, control calls reach the one recorded, and a driver whose
// worker ended on its own is replaced instead of failing the caller.
#include "app/integrator/auto_sync_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/integrator/runtime_api.hpp"
#include "raw_sessions.hpp"

namespace tessoradb::app::integrator {
namespace auto_sync_control_test {

// A runtime whose driver exports answer from a script and count calls; the
// status export reports an automatic, bound session.
struct DriverScript {
  std::vector<std::string> calls;
  std::uint64_t next_driver = 40;
  std::string wake_failure;  // empty: wake succeeds
  std::string pause_failure;
  std::string resume_failure;
  std::string release_failure;  // fails once, then succeeds
  std::uint32_t status_state = 3;
  std::uint32_t status_mode = 1;
  bool gate_stop = false;  // stop blocks (as a join would) until the gate opens
  bool gate_pause = false;  // pause blocks (as a cycle under way would) likewise
};
DriverScript script;

// The gate a scripted stop waits at, standing for a driver's hook that has
// not returned yet.
struct StopGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};
StopGate* stop_gate = nullptr;
StopGate* pause_gate = nullptr;

// A lock the caller of a control call holds (a write's entry lock, say),
// which a scripted stop waits for as a driver's hook may.
struct CallerLock {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;

  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void let_go() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  void wait_free() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !held; });
  }
};
CallerLock* caller_lock = nullptr;

std::int32_t fail_with(const std::string& message, TessoraDbRuntimeErrorV1* error) {
  static std::string kept;
  kept = message;
  error->code = 18;
  error->message = {0, reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()};
  return 18;
}

std::int32_t fake_start(std::uint64_t, TessoraDbAutoSyncObserverV1, void*, std::uint64_t* out,
                        TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("start");
  *out = script.next_driver++;
  return 0;
}
std::int32_t fake_wake(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
  script.calls.push_back("wake " + std::to_string(driver));
  return script.wake_failure.empty() ? 0 : fail_with(script.wake_failure, error);
}
std::int32_t fake_pause(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
  script.calls.push_back("pause " + std::to_string(driver));
  if (script.gate_pause && pause_gate != nullptr) pause_gate->pass();
  return script.pause_failure.empty() ? 0 : fail_with(script.pause_failure, error);
}
std::int32_t fake_resume(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
  script.calls.push_back("resume " + std::to_string(driver));
  return script.resume_failure.empty() ? 0 : fail_with(script.resume_failure, error);
}
std::int32_t fake_stop(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("stop " + std::to_string(driver));
  if (script.gate_stop && stop_gate != nullptr) stop_gate->pass();
  if (caller_lock != nullptr) caller_lock->wait_free();
  return 0;
}
std::int32_t fake_release(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
  script.calls.push_back("release " + std::to_string(driver));
  if (script.release_failure.empty()) return 0;
  const std::string failure = std::exchange(script.release_failure, "");
  return fail_with(failure, error);
}
std::int32_t fake_status(std::uint64_t, TessoraDbRuntimeAutoSyncStatusV1* record, std::uint32_t,
                         TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("status");
  record->mode = script.status_mode;
  record->state = script.status_state;
  record->outbound_debounce_ms = 30;
  record->active_pull_interval_ms = 200;
  record->idle_pull_interval_ms = 1000;
  record->retry_initial_ms = 250;
  record->retry_max_ms = 30000;
  return 0;
}

RuntimeApi scripted_api() {
  script = DriverScript{};
  RuntimeApi api = native_runtime_api();
  api.auto_sync_driver_start_observed = &fake_start;
  api.auto_sync_driver_wake = &fake_wake;
  api.auto_sync_driver_pause = &fake_pause;
  api.auto_sync_driver_resume = &fake_resume;
  api.auto_sync_driver_stop = &fake_stop;
  api.auto_sync_driver_release = &fake_release;
  api.session_auto_sync_status = &fake_status;
  return api;
}

using Calls = std::vector<std::string>;
constexpr std::uint64_t kSession = 7;

TEST(AutoSyncDriverSlotScripted, WithoutADriverControlCallsNothing) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  EXPECT_TRUE(slot.wake(kSession));
  EXPECT_TRUE(slot.pause(kSession));
  EXPECT_TRUE(slot.resume(kSession));
  EXPECT_TRUE(slot.stop());
  EXPECT_EQ(script.calls, Calls{});
}

// A write's wake reaches a driver once one ran, and a refill once a stopped
// driver asked for one, but never on a slot that had neither.
TEST(AutoSyncDriverSlotScripted, AWritesWakeReachesEveryDriverTheSlotEverHad) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  slot.wake_after_write(kSession);
  EXPECT_EQ(script.calls, Calls{});
  ASSERT_TRUE(slot.start(kSession));
  slot.wake_after_write(kSession);
  // The driver's worker ended: the write's wake lets it go and refills.
  script.wake_failure = "automatic-sync driver is stopped";
  slot.wake_after_write(kSession);
  script.wake_failure.clear();
  slot.wake_after_write(kSession);
  ASSERT_TRUE(slot.stop());
  slot.wake_after_write(kSession);
  EXPECT_EQ(script.calls, (Calls{"start", "wake 40", "wake 40", "stop 40", "release 40", "status",
                                 "start", "wake 41", "stop 41", "release 41"}));
  // A close given up leaves a refill, which a write's wake runs even after a
  // wake found nothing to do.
  script.calls.clear();
  ASSERT_TRUE(slot.stop_for_close());
  ASSERT_TRUE(slot.reopen(kSession));
  slot.wake_after_write(kSession);
  EXPECT_EQ(script.calls, (Calls{"status", "start", "wake 42"}));
}

TEST(AutoSyncDriverSlotScripted, AStopWhoseReleaseFailsKeepsTheDriverForTheNextStop) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  script.release_failure = "automatic-sync driver must be stopped before release";
  auto first = slot.stop();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "automatic-sync driver must be stopped before release");
  EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(40));
  ASSERT_TRUE(slot.stop());
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  EXPECT_EQ(script.calls, (Calls{"start", "stop 40", "release 40", "stop 40", "release 40"}));
}

// The driver's worker ended on its own: the caller's wake succeeds, the
// dead driver is let go and a new one runs.
TEST(AutoSyncDriverSlotScripted, AStoppedDriverIsReplacedOnWakeAndResume) {
  for (const bool on_resume : {false, true}) {
    SCOPED_TRACE(on_resume ? "resume" : "wake");
    const RuntimeApi api = scripted_api();
    AutoSyncDriverSlot slot(api);
    ASSERT_TRUE(slot.start(kSession));
    script.wake_failure = script.resume_failure = "automatic-sync driver is stopped";
    auto done = on_resume ? slot.resume(kSession) : slot.wake(kSession);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(41));
    EXPECT_EQ(script.calls, (Calls{"start", on_resume ? "resume 40" : "wake 40", "stop 40",
                                   "release 40", "status", "start"}));
  }
}

TEST(AutoSyncDriverSlotScripted, AStoppedDriverOfAManualSessionIsNotReplaced) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  script.wake_failure = "automatic-sync driver is stopped";
  script.status_mode = 2;
  script.status_state = 1;
  ASSERT_TRUE(slot.wake(kSession));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  // Nothing left to refill: later wakes call nothing.
  script.calls.clear();
  ASSERT_TRUE(slot.wake(kSession));
  EXPECT_EQ(script.calls, Calls{});
}

// Any other wake, pause or resume failure is reported and leaves the driver
// recorded: its caller may hold a lock the driver's hook waits for, so the
// control call must not stop (join) it. The next control call reaches the
// same driver, and the next stop, with that lock let go, stops and releases
// it once.
TEST(AutoSyncDriverSlotScripted, AnotherControlFailureLeavesTheDriverForTheNextStop) {
  const std::string failure = "automatic-sync driver control lock is poisoned";
  for (const std::string control : {"wake", "pause", "resume"}) {
    SCOPED_TRACE(control);
    const RuntimeApi api = scripted_api();
    CallerLock lock;
    caller_lock = &lock;
    {
      AutoSyncDriverSlot slot(api);
      ASSERT_TRUE(slot.start(kSession));
      script.wake_failure = script.pause_failure = script.resume_failure = failure;
      auto called = std::async(std::launch::async, [&] {
        lock.hold();
        auto result = control == "wake"    ? slot.wake(kSession)
                      : control == "pause" ? slot.pause(kSession)
                                           : slot.resume(kSession);
        lock.let_go();
        return result;
      });
      // Before, a failed wake or resume stopped the driver right there.
      if (called.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the failed control call waited for its caller's lock";
        std::_Exit(1);
      }
      auto result = called.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, failure);
      EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(40));
      script.wake_failure.clear();
      ASSERT_TRUE(slot.wake(kSession));
      ASSERT_TRUE(slot.stop_for_close());
      EXPECT_EQ(slot.driver().value(), std::nullopt);
    }
    caller_lock = nullptr;
    EXPECT_EQ(script.calls,
              (Calls{"start", control + " 40", "wake 40", "stop 40", "release 40"}));
  }
}

// A stopped driver runs nothing, so pausing it succeeds; resume starts anew.
TEST(AutoSyncDriverSlotScripted, PausingAStoppedDriverSucceedsAndResumeRestarts) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  script.pause_failure = "automatic-sync driver is stopped";
  ASSERT_TRUE(slot.pause(kSession));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(41));
  EXPECT_EQ(script.calls, (Calls{"start", "pause 40", "stop 40", "release 40", "status", "start"}));
}

// A close stops the driver before it takes its locks; until it closes or
// gives up, nothing may start one again. Two closes at once: only the last
// to give up starts the driver again.
TEST(AutoSyncDriverSlotScripted, AClosingSlotStaysEmptyUntilTheLastCloseGivesUp) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_TRUE(slot.stop_for_close());
  ASSERT_TRUE(slot.stop_for_close());
  EXPECT_EQ(script.calls, (Calls{"start", "stop 40", "release 40"}));
  script.calls.clear();
  EXPECT_TRUE(slot.start(kSession));
  EXPECT_TRUE(slot.wake(kSession));
  EXPECT_TRUE(slot.pause(kSession));
  EXPECT_TRUE(slot.resume(kSession));
  ASSERT_TRUE(slot.reopen(kSession));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  EXPECT_EQ(script.calls, Calls{});
  ASSERT_TRUE(slot.reopen(kSession));
  EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(41));
  EXPECT_EQ(script.calls, (Calls{"status", "start"}));
}

// A session whose policy wants no driver gets none back.
TEST(AutoSyncDriverSlotScripted, AGivenUpCloseOfAManualSessionStartsNothing) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.stop_for_close());
  script.status_mode = 2;
  script.status_state = 1;
  ASSERT_TRUE(slot.reopen(kSession));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  script.calls.clear();
  ASSERT_TRUE(slot.wake(kSession));
  EXPECT_EQ(script.calls, Calls{});
}

// A policy that wants no driver stops it in two steps, the second once the
// caller's locks are let go. Meanwhile nothing starts a driver; the last
// step to finish follows the policy installed by then.
TEST(AutoSyncDriverSlotScripted, AStopInTwoStepsFollowsThePolicyInstalledLast) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  // Two manual policies installed; then an automatic one, which finds the
  // old driver still there.
  ASSERT_TRUE(slot.begin_stop());
  ASSERT_TRUE(slot.begin_stop());
  EXPECT_TRUE(slot.wake(kSession));
  EXPECT_EQ(script.calls, (Calls{"start", "wake 40"}));
  script.calls.clear();
  ASSERT_TRUE(slot.finish_stop(kSession));
  EXPECT_EQ(script.calls, (Calls{"stop 40", "release 40"}));
  script.calls.clear();
  EXPECT_TRUE(slot.start(kSession));
  EXPECT_TRUE(slot.wake(kSession));
  EXPECT_EQ(script.calls, Calls{});
  ASSERT_TRUE(slot.finish_stop(kSession));
  EXPECT_EQ(script.calls, (Calls{"status", "start"}));
  EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(41));

  // Manual installed last: nothing comes back.
  script.calls.clear();
  script.status_mode = 2;
  script.status_state = 1;
  ASSERT_TRUE(slot.begin_stop());
  ASSERT_TRUE(slot.finish_stop(kSession));
  EXPECT_EQ(script.calls, (Calls{"stop 41", "release 41", "status"}));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
}

// A close begun meanwhile keeps the slot empty past the policy's stop.
TEST(AutoSyncDriverSlotScripted, APolicyStopFinishedDuringACloseStartsNothing) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_TRUE(slot.begin_stop());
  ASSERT_TRUE(slot.stop_for_close());
  script.calls.clear();
  ASSERT_TRUE(slot.finish_stop(kSession));
  EXPECT_EQ(script.calls, Calls{});
  ASSERT_TRUE(slot.reopen(kSession));
  EXPECT_EQ(script.calls, (Calls{"status", "start"}));
}

// A close's and a policy's stop wait for the driver's hook with the slot's
// lock let go: a write's wake (whose caller holds locks that hook may wait
// for) completes meanwhile, using neither the driver being stopped nor a
// new one, and nothing starts until the stop is over.
TEST(AutoSyncDriverSlotScripted, AWakeCompletesWhileAStopWaitsForTheDriver) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "policy");
    const RuntimeApi api = scripted_api();
    AutoSyncDriverSlot slot(api);
    ASSERT_TRUE(slot.start(kSession));
    StopGate gate;
    stop_gate = &gate;
    script.gate_stop = true;
    if (!close) {
      ASSERT_TRUE(slot.begin_stop());
    }
    std::thread stopper([&] {
      EXPECT_TRUE(close ? slot.stop_for_close() : slot.finish_stop(kSession));
    });
    gate.wait_entered();
    // Before, each of these waited for the slot's lock held across the join.
    auto controls = std::async(std::launch::async, [&] {
      return slot.wake(kSession) && slot.start(kSession) && slot.pause(kSession) &&
             slot.resume(kSession);
    });
    if (controls.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "a control call waited for the stop";
      std::_Exit(1);
    }
    EXPECT_TRUE(controls.get());
    EXPECT_EQ(slot.driver().value(), std::nullopt);
    gate.release();
    stopper.join();
    stop_gate = nullptr;
    script.gate_stop = false;
    // The policy's last step then follows the session's status (automatic).
    EXPECT_EQ(script.calls, close ? (Calls{"start", "stop 40", "release 40"})
                                  : (Calls{"start", "stop 40", "release 40", "status", "start"}));
    EXPECT_EQ(slot.driver().value(),
              close ? std::nullopt : std::optional<std::uint64_t>(41));
  }
}

// A stop that cannot release the driver puts its handle back before the
// lock is let go for good: the next stop (here a close racing the policy's)
// waits for it and calls both again.
TEST(AutoSyncDriverSlotScripted, AFailedStopOutsideTheLockPutsTheDriverBack) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_TRUE(slot.begin_stop());
  script.release_failure = "automatic-sync driver must be stopped before release";
  auto failed = slot.finish_stop(kSession);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "automatic-sync driver must be stopped before release");
  EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(40));
  ASSERT_TRUE(slot.stop_for_close());
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  EXPECT_EQ(script.calls,
            (Calls{"start", "stop 40", "release 40", "stop 40", "release 40"}));
}

// Explicit syncs of one session at once each pause the driver: the runtime
// is asked once, only the last resume lets the driver run, and no driver
// starts meanwhile. A failed pause is not counted.
TEST(AutoSyncDriverSlotScripted, PausesAreCountedAndOnlyTheLastResumeLetsTheDriverRun) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(script.calls, (Calls{"start", "pause 40"}));
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(script.calls, (Calls{"start", "pause 40", "resume 40"}));

  // A driver wanted while paused (a policy's start, a refill) starts with
  // the last resume.
  ASSERT_TRUE(slot.stop());
  script.calls.clear();
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_TRUE(slot.wake(kSession));
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  EXPECT_EQ(script.calls, Calls{});
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(slot.driver().value(), std::optional<std::uint64_t>(41));
  EXPECT_EQ(script.calls, (Calls{"status", "start"}));

  script.calls.clear();
  script.pause_failure = "automatic-sync driver control lock is poisoned";
  ASSERT_FALSE(slot.pause(kSession));
  script.pause_failure.clear();
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(script.calls, (Calls{"pause 41", "pause 41", "resume 41"}));
}

// The runtime's pause waits for the cycle under way, whose hook may wait
// for a lock held by a caller of the slot (a write waking it): the slot's
// lock is let go meanwhile. A second pause waits for that answer instead of
// going on while a cycle still runs.
TEST(AutoSyncDriverSlotScripted, APauseWaitsForTheCycleWithTheSlotsLockLetGo) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  StopGate gate;
  pause_gate = &gate;
  script.gate_pause = true;
  auto first = std::async(std::launch::async, [&] { return slot.pause(kSession); });
  gate.wait_entered();
  auto second = std::async(std::launch::async, [&] { return slot.pause(kSession); });
  auto woken = std::async(std::launch::async, [&] { return slot.wake(kSession); });
  if (woken.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "a wake waited for the pause";
    std::_Exit(1);
  }
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the second pause went on before the cycle ended";
  gate.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  pause_gate = nullptr;
  script.gate_pause = false;
  ASSERT_TRUE(slot.resume(kSession));
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(script.calls, (Calls{"start", "pause 40", "wake 40", "resume 40"}));
}

// A close that stops a paused driver (a sync under way, its pause taken
// before the database's locks): the sync's resume then finds no driver and
// starts none; a close that gives up brings the driver back.
TEST(AutoSyncDriverSlotScripted, AResumeAfterACloseStoppedThePausedDriverDoesNothing) {
  const RuntimeApi api = scripted_api();
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.stop_for_close());
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  EXPECT_EQ(script.calls, (Calls{"start", "pause 40", "stop 40", "release 40"}));
  // Paused again while the close gives up: the driver waits for the resume.
  script.calls.clear();
  ASSERT_TRUE(slot.pause(kSession));
  ASSERT_TRUE(slot.reopen(kSession));
  EXPECT_EQ(script.calls, Calls{});
  ASSERT_TRUE(slot.resume(kSession));
  EXPECT_EQ(script.calls, (Calls{"status", "start"}));
}

std::int32_t zero_start(std::uint64_t, TessoraDbAutoSyncObserverV1, void*, std::uint64_t* out,
                        TessoraDbRuntimeErrorV1*) {
  *out = 0;
  return 0;
}

TEST(AutoSyncDriverSlotScripted, RefusesAZeroDriverHandleAndAClosedSession) {
  RuntimeApi api = scripted_api();
  api.auto_sync_driver_start_observed = &zero_start;
  AutoSyncDriverSlot slot(api);
  auto zero = slot.start(kSession);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "tessoradb returned a zero automatic-sync driver handle");
  auto closed = slot.start(0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "tessoradb Runtime session is closed");
}

// The driver's callback, as the runtime would call it with a record whose
// buffers it hands over.
TessoraDbAutoSyncObserverV1 captured_callback = nullptr;
void* captured_context = nullptr;
std::int32_t capturing_start(std::uint64_t, TessoraDbAutoSyncObserverV1 callback, void* context,
                             std::uint64_t* out, TessoraDbRuntimeErrorV1*) {
  captured_callback = callback;
  captured_context = context;
  *out = 50;
  return 0;
}

TEST(AutoSyncDriverSlotScripted, TheObserverNeverSeesAStatusThatDoesNotDecode) {
  RuntimeApi api = scripted_api();
  api.auto_sync_driver_start_observed = &capturing_start;
  std::vector<SyncStatus> seen;
  AutoSyncDriverSlot slot(
      api, AutoSyncObserver([&](const SyncStatus& status) { seen.push_back(status); }));
  ASSERT_TRUE(slot.start(kSession));
  ASSERT_NE(captured_callback, nullptr);

  TessoraDbRuntimeAutoSyncStatusV1 record{};
  fake_status(kSession, &record, sizeof(record), nullptr);
  record.state = 10;
  captured_callback(captured_context, &record);
  EXPECT_TRUE(seen.empty());

  record.state = 5;
  record.last_outcome = 1;
  captured_callback(captured_context, &record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, SyncState::Idle);
  EXPECT_EQ(seen[0].last_outcome, LastSyncOutcome::Current);
  captured_callback(captured_context, nullptr);  // ignored
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(slot.stop());
}

// --- The real runtime: one bucket directory, sessions bound to it.

using RealDriver = raw_sessions::RawSessions;

bool driver_alive(std::uint64_t driver) {
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  const bool known =
      tessoradb_auto_sync_driver_status_v1(driver, &status, sizeof(status), nullptr) == 0;
  tessoradb_runtime_buffer_release_v1(status.failure_message.token, nullptr);
  return known && status.state == 1;
}

TEST_F(RealDriver, PolicyStartsWakesAndStopsTheDriver) {
  const RuntimeApi& api = native_runtime_api();
  const std::uint64_t session = open_session("bound");
  AutoSyncDriverSlot slot(api);

  auto automatic = set_sync_policy(api, session, slot, SyncPolicy{});
  ASSERT_TRUE(automatic) << automatic.error().message;
  auto first = slot.driver().value();
  ASSERT_TRUE(first);
  EXPECT_TRUE(driver_alive(*first));

  // A second automatic policy wakes the same driver.
  ASSERT_TRUE(set_sync_policy(api, session, slot, SyncPolicy{}));
  EXPECT_EQ(slot.driver().value(), first);

  SyncPolicy manual;
  manual.mode = SyncMode::Manual;
  auto stopped = set_sync_policy(api, session, slot, manual);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->policy.mode, SyncMode::Manual);
  EXPECT_EQ(slot.driver().value(), std::nullopt);
  // A cycle the driver was running when the policy changed has ended with
  // the driver: the scheduler rests in Manual.
  auto after = sync_status(api, session);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->state, SyncState::Manual);
  // Released: the runtime no longer knows the handle.
  EXPECT_NE(tessoradb_auto_sync_driver_wake_v1(*first, nullptr), 0);
}

// Policies installed from many threads, each under one lock as a database
// installs them, each stopping its driver after the lock: once all are
// done, a driver runs exactly when the policy installed last wants one.
TEST_F(RealDriver, ConcurrentPoliciesLeaveTheDriverThePolicyInstalledLastWants) {
  const RuntimeApi& api = native_runtime_api();
  const std::uint64_t session = open_session("bound");
  AutoSyncDriverSlot slot(api);
  SyncPolicy manual;
  manual.mode = SyncMode::Manual;
  std::mutex installing;
  SyncMode last = SyncMode::Manual;
  std::atomic<int> failures{0};
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int turn = 0; turn < 6; ++turn) {
          const SyncPolicy& policy = (t + turn + round) % 2 == 0 ? manual : SyncPolicy{};
          Result<InstalledSyncPolicy> installed;
          {
            std::lock_guard lock(installing);
            installed = install_sync_policy(api, session, slot, policy);
            if (installed) last = policy.mode;
          }
          if (!installed) {
            ++failures;
            continue;
          }
          if (installed->stop_pending && !slot.finish_stop(session)) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);
    auto driver = slot.driver().value();
    EXPECT_EQ(driver.has_value(), last == SyncMode::Automatic) << "round " << round;
    if (driver) {
      EXPECT_TRUE(driver_alive(*driver));
    }
  }
  ASSERT_TRUE(slot.stop());
}

TEST_F(RealDriver, AnUnboundSessionGetsNoDriver) {
  const RuntimeApi& api = native_runtime_api();
  const std::uint64_t session = open_session("local", false);
  AutoSyncDriverSlot slot(api);
  auto status = set_sync_policy(api, session, slot, SyncPolicy{});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->state, SyncState::Unbound);
  EXPECT_FALSE(status->remaining_delay_ms);
  EXPECT_EQ(slot.driver().value(), std::nullopt);
}

// The driver ended without the client (here: stopped behind its back); the
// next wake finds it stopped and puts a running driver in its place.
TEST_F(RealDriver, ADriverThatEndedIsReplacedByTheNextWake) {
  const RuntimeApi& api = native_runtime_api();
  const std::uint64_t session = open_session("bound");
  AutoSyncDriverSlot slot(api);
  ASSERT_TRUE(set_sync_policy(api, session, slot, SyncPolicy{}));
  const std::uint64_t first = *slot.driver().value();
  ASSERT_EQ(tessoradb_auto_sync_driver_stop_v1(first, nullptr), 0);

  ASSERT_TRUE(execute(session, "CREATE TABLE t(v)"));
  auto woken = slot.wake(session);
  ASSERT_TRUE(woken) << woken.error().message;
  const auto second = slot.driver().value();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_TRUE(driver_alive(*second));
  ASSERT_TRUE(slot.stop());
}

TEST_F(RealDriver, TheObserverReceivesDecodedStatusesOnTheDriverThread) {
  const RuntimeApi& api = native_runtime_api();
  const std::uint64_t session = open_session("observed");
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<SyncStatus> statuses;
  std::optional<std::uint64_t> reporting_for;
  AutoSyncDriverSlot* own_slot = nullptr;
  std::optional<Result<void>> wake_inside;
  std::optional<Result<void>> stop_inside;
  std::optional<Result<void>> pause_inside;
  AutoSyncObserver observer([&](const SyncStatus& status) {
    // Controlling its own driver from the report: a wake is a no-op, a
    // stop or a pause is refused (it would wait for this very thread).
    auto woken = own_slot->wake(session);
    auto stopped = own_slot->stop();
    auto paused = own_slot->pause(session);
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    reporting_for = observed_session_on_this_thread();
    wake_inside.emplace(std::move(woken));
    stop_inside.emplace(std::move(stopped));
    pause_inside.emplace(std::move(paused));
    seen.notify_all();
  });
  {
    AutoSyncDriverSlot slot(api, observer);
    own_slot = &slot;
    ASSERT_TRUE(execute(session, "CREATE TABLE t(v)"));
    ASSERT_TRUE(set_sync_policy(api, session, slot, SyncPolicy{}));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(20), [&] {
      return !statuses.empty() && statuses.back().counters.cycles_published > 0;
    }));
    EXPECT_EQ(statuses.back().last_outcome, LastSyncOutcome::Published);
    EXPECT_EQ(reporting_for, std::optional<std::uint64_t>(session));
    ASSERT_TRUE(wake_inside && stop_inside);
    EXPECT_TRUE(*wake_inside);
    ASSERT_FALSE(*stop_inside);
    EXPECT_EQ(stop_inside->error().message,
              "automatic-sync driver cannot be controlled from its own worker thread");
    ASSERT_TRUE(pause_inside);
    ASSERT_FALSE(*pause_inside);
    EXPECT_EQ(pause_inside->error().message, stop_inside->error().message);
    lock.unlock();
    ASSERT_TRUE(slot.stop());
  }
  EXPECT_EQ(observed_session_on_this_thread(), std::nullopt);
}

}  // namespace auto_sync_control_test
}  // namespace tessoradb::app::integrator
