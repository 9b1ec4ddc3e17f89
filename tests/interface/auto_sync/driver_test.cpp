// Automatic-sync drivers through their exports: the checks of start and of
// every control call, the worker's steps (on delay, on wake, paused), its
// end when the session closes, and the two ways a host could hang a driver:
// controlling it from its own observer, and releasing it while a stop
// waits for a step held in a bucket callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "auto_sync_fixture.hpp"
#include "runtime/platform/named_thread.hpp"

namespace tessoradb::interface {
namespace auto_sync_driver_test {

using namespace auto_sync_fixture;
using namespace std::chrono_literals;

// Fails and ends the process when `body` does not finish in time: a hang
// must not stall the suite.
template <class Body>
void within(std::chrono::seconds limit, Body body) {
  // The body runs on its own thread so this one can watch the clock. An ASSERT inside the body
  // returns from the body alone; the code after this call still runs.
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "hung";
    // Returning here would not help: the destructor of a future from std::async waits for its
    // task, so a hung body would block this function as well. Ending the process is the way out.
    std::abort();
  }
  // Rethrows here an exception that left the body, so it is not lost with the future.
  done.get();
}

// Polls about once a millisecond for up to 30 seconds. The predicate can run many times, so it
// must be repeatable. Calls wrapped in within() get 60 seconds, so a single wait in there can fail
// its own expectation before the process is ended.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return predicate();
}

// A status read together with its failure text. The states checked below are 1 while running, 2
// when paused, 3 when stopped or ended with the session closed, and 4 when a drive failed.
struct DriverStatus {
  TessoraDbAutoSyncDriverStatusV1 record{};
  std::string failure;
};

DriverStatus driver_status(std::uint64_t driver) {
  DriverStatus status;
  // The record is initialised before the call, and the caller passes the structure size along: 64
  // is accepted, while the start checks below show 48 being refused.
  tessoradb_auto_sync_driver_status_init_v1(&status.record);
  Error error;
  EXPECT_EQ(tessoradb_auto_sync_driver_status_v1(driver, &status.record, 64, &error.record), 0)
      << error.message();
  const auto& buffer = status.record.failure_message;
  // The text is copied out before its buffer is released. After the return use `failure`; the
  // buffer still named in `record` has been given back.
  status.failure.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(buffer.token, nullptr), 0);
  return status;
}

// The code and message of one call.
template <class Call>
std::pair<std::int32_t, std::string> outcome_of(Call call) {
  Error error;
  // The call must finish before the message is read, so the code is stored first instead of
  // writing both calls into the braces of the return.
  const std::int32_t code = call(&error.record);
  return {code, error.message()};
}

// Drivers are started and stopped by each test itself. A test that holds a step must clear `hold_`
// before it joins a thread waiting for that step.
class AutoSyncDriver : public BoundSessions {
 protected:
  std::uint64_t start(std::uint64_t session) {
    std::uint64_t driver = 0;
    Error error;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
    // handle stays 0 here unless the call writes it.
    EXPECT_EQ(tessoradb_auto_sync_driver_start_v1(session, &driver, &error.record), 0)
        << error.message();
    return driver;
  }
  void stop_and_release(std::uint64_t driver) {
    // The order is fixed: release refuses a driver that has not been stopped, even one whose
    // worker has already ended.
    EXPECT_EQ(tessoradb_auto_sync_driver_stop_v1(driver, nullptr), 0);
    EXPECT_EQ(tessoradb_auto_sync_driver_release_v1(driver, nullptr), 0);
  }
  // Puts `b` into Conflict, where the scheduler reports no delay.
  void conflict(std::uint64_t a, std::uint64_t b) {
    execute(a, "CREATE TABLE t(x)");
    execute(b, "CREATE TABLE u(y)");
    // `a` has to publish first (outcome 2), so that `b`, holding a different commit of its own,
    // meets a changed remote and ends in state 7. An ASSERT failing here leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(drive(a, 30).record.last_outcome, 2u);
    ASSERT_EQ(drive(b, 30).record.state, 7u);
  }

  // Holds head reads in the bucket callback while `hold_` is set.
  void hold_head_reads() {
    // Set before the callback is installed, so the first head read that reaches the callback is
    // already held.
    hold_ = true;
    // The callback runs inside the bucket call, so looping here keeps the whole sync step
    // unfinished. `held_` tells the test that a read is really inside; it is not reset afterwards.
    scripted_->before_each([this](const test::BucketCall& call) {
      if (call.operation != test::BucketOperation::HeadGet) return;
      while (hold_.load()) {
        held_ = true;
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  // Both flags are shared between the test thread and the thread making the bucket call, hence
  // atomic.
  std::atomic<bool> hold_{false};
  std::atomic<bool> held_{false};
};

TEST_F(AutoSyncDriver, StartControlAndReleaseChecks) {
  const auto a = open_session("a");
  const auto unbound = open_session("u", false);
  const auto manual = open_session("m");
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  // Mode 2 is the policy that start turns down below as not automatic.
  policy.mode = 2;
  ASSERT_EQ(tessoradb_runtime_session_set_sync_policy_v1(manual, &policy, nullptr), 0);

  // Starts at a value other than 0, so the check for 0 after the refused start proves that the
  // call cleared the output.
  std::uint64_t driver = 99;
  const std::pair<std::int32_t, std::string> refused_manual{
      18, "automatic-sync driver requires automatic sync policy"};
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_start_v1(manual, &driver, e); }),
            refused_manual);
  EXPECT_EQ(driver, 0u);
  EXPECT_EQ(outcome_of([&](auto* e) {
              return tessoradb_auto_sync_driver_start_v1(unbound, &driver, e);
            }),
            std::make_pair(18, std::string("automatic-sync driver requires a remote-bound session")));
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_start_v1(a, nullptr, e); }),
            std::make_pair(18, std::string("automatic-sync driver output is null")));

  const auto first = start(a);
  // The worker carries its driver's handle in its thread name, which lets the test count exactly
  // this one. Polled because the new thread may not be visible under that name when start returns.
  EXPECT_TRUE(eventually([&] {
    return runtime::platform::count_live_named_threads("tessoradb_runtime-auto-sync-" +
                                                       std::to_string(first)) == 1;
  }));
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_start_v1(a, &driver, e); }),
            std::make_pair(18, std::string("session already has an automatic-sync driver")));
  const std::pair<std::int32_t, std::string> not_stopped{
      18, "automatic-sync driver must be stopped before release"};
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_release_v1(first, e); }),
            not_stopped);

  EXPECT_EQ(tessoradb_auto_sync_driver_stop_v1(first, nullptr), 0);
  EXPECT_EQ(tessoradb_auto_sync_driver_stop_v1(first, nullptr), 0) << "stop twice succeeds";
  // Checked once, without polling: stop must not return before the worker thread is gone.
  EXPECT_EQ(runtime::platform::count_live_named_threads("tessoradb_runtime-auto-sync-" +
                                                        std::to_string(first)),
            0u);
  EXPECT_EQ(driver_status(first).record.state, 3);
  EXPECT_EQ(driver_status(first).record.session, a);
  const std::pair<std::int32_t, std::string> stopped{18, "automatic-sync driver is stopped"};
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_pause_v1(first, e); }),
            stopped);
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_resume_v1(first, e); }),
            stopped);
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_wake_v1(first, e); }),
            stopped);
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_start_v1(a, &driver, e); }),
            std::make_pair(18, std::string("session already has an automatic-sync driver")))
      << "a stopped driver still holds its session until released";

  // Status with a wrong size leaves the record as it was.
  TessoraDbAutoSyncDriverStatusV1 record;
  // Fills the record with a known pattern. The session field must still read as eight 0x5a bytes
  // after the refusal, which shows that the call wrote nothing there.
  std::memset(&record, 0x5a, sizeof(record));
  EXPECT_EQ(outcome_of([&](auto* e) {
              return tessoradb_auto_sync_driver_status_v1(first, &record, 48, e);
            }),
            std::make_pair(18, std::string("automatic-sync driver status output has the wrong "
                                           "structure size")));
  EXPECT_EQ(record.session, 0x5a5a5a5a5a5a5a5aULL);

  EXPECT_EQ(tessoradb_auto_sync_driver_release_v1(first, nullptr), 0);
  const std::pair<std::int32_t, std::string> released{
      18, "automatic-sync driver handle is invalid or released"};
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_release_v1(first, e); }),
            released);
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_wake_v1(first, e); }),
            released);
  // Zero gets its own message, distinct from that of a handle that was once valid.
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_stop_v1(0, e); }),
            std::make_pair(18, std::string("automatic-sync driver handle must be nonzero")));

  const auto second = start(a);
  // The session is free again after the release, and the new driver gets a larger handle, so the
  // old one does not come to mean the new driver.
  EXPECT_GT(second, first);
  stop_and_release(second);

  ASSERT_TRUE(close_session(a).has_value());
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_start_v1(a, &driver, e); }),
            std::make_pair(18, std::string("automatic-sync driver requires an open session")));
}

TEST_F(AutoSyncDriver, WithoutADelayOnlyWakesDriveAndAPausedDriverWaitsForResume) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  conflict(a, b);
  const auto driver = start(b);
  // In Conflict nothing is due: the worker waits for a wake.
  EXPECT_EQ(driver_status(driver).record.steps, 0u);
  ASSERT_EQ(tessoradb_auto_sync_driver_wake_v1(driver, nullptr), 0);
  // Wake does not wait for the step, so the count has to be polled.
  EXPECT_TRUE(eventually([&] { return driver_status(driver).record.steps == 1; }));

  ASSERT_EQ(tessoradb_auto_sync_driver_pause_v1(driver, nullptr), 0);
  EXPECT_EQ(driver_status(driver).record.state, 2);
  ASSERT_EQ(tessoradb_auto_sync_driver_wake_v1(driver, nullptr), 0);
  // Gives the worker time to run a step it should not run. The wake itself is still counted: wakes
  // reaches 2 while steps stays at 1.
  std::this_thread::sleep_for(50ms);
  auto paused = driver_status(driver).record;
  EXPECT_EQ(paused.wakes, 2u);
  EXPECT_EQ(paused.steps, 1u) << "a paused driver runs no step";
  ASSERT_EQ(tessoradb_auto_sync_driver_resume_v1(driver, nullptr), 0);
  // The second step comes after the resume with no further wake call.
  EXPECT_TRUE(eventually([&] { return driver_status(driver).record.steps == 2; }));
  EXPECT_EQ(driver_status(driver).record.state, 1);
  stop_and_release(driver);
}

TEST_F(AutoSyncDriver, PublishesOnItsOwnAndEndsWhenTheSessionCloses) {
  const auto a = open_session("a");
  struct Seen {
    // A later cycle with nothing to do overwrites the last outcome, perhaps
    // before a loaded test thread looks.
    std::atomic<bool> published{false};
    std::atomic<int> calls{0};
  } seen;
  // Without captures the lambda converts to a plain function pointer, so its state travels through
  // `context`. `seen` must outlive the driver, which is stopped at the end of the test.
  auto observer = [](void* context, TessoraDbRuntimeAutoSyncStatusV1* status) {
    auto& into = *static_cast<Seen*>(context);
    if (status->last_outcome == 2) into.published = true;
    ++into.calls;
    // The observer has to release all three buffers of the status on every call, whatever the
    // outcome was.
    for (const auto* buffer : {&status->error, &status->conflict_reason, &status->pull_details}) {
      tessoradb_runtime_buffer_release_v1(buffer->token, nullptr);
    }
  };
  std::uint64_t driver = 0;
  ASSERT_EQ(tessoradb_auto_sync_driver_start_observed_v1(a, observer, &seen, &driver, nullptr), 0);
  // The first cycle is due at once and finds nothing to do.
  EXPECT_TRUE(eventually([&] { return seen.calls.load() >= 1; }));
  execute(a, "CREATE TABLE t(x)");
  // Published after the debounce, without a wake.
  EXPECT_TRUE(eventually([&] { return seen.published.load(); }));
  auto entry = lookup_session(a).value();
  // The observer only reports an outcome; this asks the session itself, inside its slot, whether
  // any commit is still pending.
  EXPECT_TRUE(eventually([&] {
    return run_in_slot(*entry, SlotWait::Wait, [](runtime::SqliteSession& held) {
             return held.status();
           }).value().pending_commits == 0;
  }));

  ASSERT_TRUE(close_session(a).has_value());
  // A cycle already due may find the session closed before this wake does;
  // then the worker has ended and the wake is refused as to a stopped one.
  const auto woken =
      outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_wake_v1(driver, e); });
  EXPECT_TRUE(woken.first == 0 ||
              woken == std::make_pair(18, std::string("automatic-sync driver is stopped")))
      << woken.first << ": " << woken.second;
  // The drive reports the session closed and the worker ends by itself.
  EXPECT_TRUE(eventually([&] {
    return runtime::platform::count_live_named_threads("tessoradb_runtime-auto-sync-" +
                                                       std::to_string(driver)) == 0;
  }));
  // State 3 without any stop call. The state alone therefore does not say that release will be
  // accepted.
  EXPECT_EQ(driver_status(driver).record.state, 3);
  EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_release_v1(driver, e); }),
            std::make_pair(18, std::string("automatic-sync driver must be stopped before release")))
      << "a worker that ended by itself still needs a stop";
  stop_and_release(driver);
}

// A drive call that fails ends the worker by failure: the status reads
// failed with the call's code and message, no later step runs, and the
// driver still stops and releases as usual.
TEST_F(AutoSyncDriver, AFailedDriveEndsTheWorkerAndKeepsItsFailure) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  conflict(a, b);
  const auto driver = start(b);
  ASSERT_EQ(tessoradb_auto_sync_driver_pause_v1(driver, nullptr), 0);
  // The session goes away under the paused driver, so its next drive is
  // refused.
  ASSERT_TRUE(close_session(b).has_value());
  // Closing alone would end the worker in state 3, as in the test above. Releasing the session as
  // well makes its handle unknown, so the drive call itself fails and the state becomes 4.
  ASSERT_TRUE(release_session(b).has_value());
  std::erase(sessions_, b);
  ASSERT_EQ(tessoradb_auto_sync_driver_resume_v1(driver, nullptr), 0);

  ASSERT_TRUE(eventually([&] { return driver_status(driver).record.state == 4; }));
  // Polled apart from the state, since the failure can be readable a moment before the thread has
  // exited.
  EXPECT_TRUE(eventually([&] {
    return runtime::platform::count_live_named_threads("tessoradb_runtime-auto-sync-" +
                                                       std::to_string(driver)) == 0;
  }));
  const auto failed = driver_status(driver);
  EXPECT_EQ(failed.record.failure_code, 18);
  EXPECT_EQ(failed.failure, "session handle is invalid or released");
  // The refused drive counts as a step, and the count stays at 1 because none follows it.
  EXPECT_EQ(failed.record.steps, 1u);
  EXPECT_EQ(failed.record.session, b);
  for (auto control : {tessoradb_auto_sync_driver_wake_v1, tessoradb_auto_sync_driver_pause_v1,
                       tessoradb_auto_sync_driver_resume_v1}) {
    EXPECT_EQ(outcome_of([&](auto* e) { return control(driver, e); }),
              std::make_pair(18, std::string("automatic-sync driver is stopped")));
  }
  ASSERT_EQ(tessoradb_auto_sync_driver_stop_v1(driver, nullptr), 0);
  const auto stopped = driver_status(driver);
  // Unlike a worker that ended normally, a failed one does not change to state 3 on stop, so the
  // cause can be read until release.
  EXPECT_EQ(stopped.record.state, 4) << "a stop keeps the failure";
  EXPECT_EQ(stopped.failure, "session handle is invalid or released");
  EXPECT_EQ(tessoradb_auto_sync_driver_release_v1(driver, nullptr), 0);
}

TEST_F(AutoSyncDriver, PauseWaitsForAStepHeldInABucketCallback) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  conflict(a, b);
  const auto driver = start(b);
  // A new policy makes a cycle due at once; the wake runs it, and its head
  // read is held in the host's callback.
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  ASSERT_EQ(tessoradb_runtime_session_set_sync_policy_v1(b, &policy, nullptr), 0);
  // The hold must be in place before the wake, or the step could pass its head read unheld.
  hold_head_reads();
  ASSERT_EQ(tessoradb_auto_sync_driver_wake_v1(driver, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return held_.load(); }));

  within(60s, [&] {
    std::atomic<bool> paused{false};
    // Pause blocks until the running step ends, so it needs a thread of its own; this one must
    // stay free to lift the hold.
    std::thread pausing([&] {
      EXPECT_EQ(tessoradb_auto_sync_driver_pause_v1(driver, nullptr), 0);
      paused = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(paused.load()) << "pause returned while a step was running";
    // Must come before the join: pause waits for the step, the step waits for `hold_`, and joining
    // first would wait for both forever.
    hold_ = false;
    pausing.join();
    // Once pause has returned, the held step is complete and already counted.
    EXPECT_EQ(driver_status(driver).record.steps, 1u);
  });
  stop_and_release(driver);
}

TEST_F(AutoSyncDriver, ReleaseDuringAStopWaitingForAHeldStepIsRefusedAtOnce) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  conflict(a, b);
  const auto driver = start(b);
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  ASSERT_EQ(tessoradb_runtime_session_set_sync_policy_v1(b, &policy, nullptr), 0);
  hold_head_reads();
  ASSERT_EQ(tessoradb_auto_sync_driver_wake_v1(driver, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return held_.load(); }));

  within(60s, [&] {
    std::thread stopping(
        [&] { EXPECT_EQ(tessoradb_auto_sync_driver_stop_v1(driver, nullptr), 0); });
    // Once the stop is in, release neither waits for it nor blocks others.
    EXPECT_TRUE(eventually([&] { return driver_status(driver).record.state == 3; }));
    // State 3 is visible as soon as the stop is under way, but the worker is still inside its
    // step, so release must refuse instead of waiting.
    EXPECT_EQ(outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_release_v1(driver, e); }),
              std::make_pair(18, std::string("automatic-sync driver must be stopped before "
                                             "release")));
    std::uint64_t other = 0;
    // Starting a driver on another session shows that the waiting stop does not lock out other
    // driver calls.
    EXPECT_EQ(tessoradb_auto_sync_driver_start_v1(a, &other, nullptr), 0)
        << "the driver registry stays free";
    hold_ = false;
    stopping.join();
    stop_and_release(other);
  });
  // Accepted now, because the stop has returned and the worker is gone.
  EXPECT_EQ(tessoradb_auto_sync_driver_release_v1(driver, nullptr), 0);
}

TEST_F(AutoSyncDriver, AnObserverCannotPauseOrStopItsOwnDriver) {
  const auto a = open_session("a");
  // The plain fields are written by the worker before it sets `done` and read by the test only
  // after it has seen `done`; that order is what makes them safe to share. `woken` starts at -1 so
  // that an unwritten field cannot pass for success.
  struct Context {
    std::atomic<std::uint64_t> driver{0};
    std::atomic<bool> done{false};
    std::pair<std::int32_t, std::string> paused;
    std::pair<std::int32_t, std::string> stopped;
    std::int32_t woken = -1;
  } context;
  auto observer = [](void* raw, TessoraDbRuntimeAutoSyncStatusV1* status) {
    auto& into = *static_cast<Context*>(raw);
    for (const auto* buffer : {&status->error, &status->conflict_reason, &status->pull_details}) {
      tessoradb_runtime_buffer_release_v1(buffer->token, nullptr);
    }
    // Later cycles leave the recorded results alone, since the test may be reading them. The
    // buffers are released above this return, so those calls give theirs back too.
    if (into.done.load()) return;
    while (into.driver.load() == 0) std::this_thread::yield();
    // The first cycle can reach the observer before start has handed the handle to the test, hence
    // the wait for a nonzero value above.
    const auto handle = into.driver.load();
    into.paused =
        outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_pause_v1(handle, e); });
    into.stopped =
        outcome_of([&](auto* e) { return tessoradb_auto_sync_driver_stop_v1(handle, e); });
    into.woken = tessoradb_auto_sync_driver_wake_v1(handle, nullptr);
    into.done = true;
  };
  // A pause or stop from the worker would wait for the very step it is called from. If the refusal
  // were lost, this limit would turn the hang into a failure.
  within(60s, [&] {
    std::uint64_t driver = 0;
    ASSERT_EQ(tessoradb_auto_sync_driver_start_observed_v1(a, observer, &context, &driver, nullptr),
              0);
    context.driver = driver;
    ASSERT_TRUE(eventually([&] { return context.done.load(); }));
    const std::pair<std::int32_t, std::string> refused{
        18, "automatic-sync driver cannot be controlled from its own worker thread"};
    EXPECT_EQ(context.paused, refused);
    EXPECT_EQ(context.stopped, refused);
    EXPECT_EQ(context.woken, 0) << "wake only sets a flag and is allowed";
    // The refused pause and stop left no trace: the driver is still running and can be stopped
    // from this thread.
    EXPECT_EQ(driver_status(driver).record.state, 1);
    stop_and_release(driver);
  });
}

}  // namespace auto_sync_driver_test
}  // namespace tessoradb::interface
