// A session's automatic sync: the policy installed at open, the driver
// stopped first at close, and every committed write answered with its own
// result even when the driver cannot be woken.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/integrator/exchange.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator {
namespace session_auto_sync_test {

// The real runtime, except for the driver exports and the scheduler's
// status, which report an automatic session bound to a remote.
struct DriverScript {
  std::vector<std::string> calls;
  std::uint64_t next_driver = 40;
  std::string wake_failure;
};
DriverScript script;

std::int32_t scripted_failure(const std::string& message, TessoraDbRuntimeErrorV1* error) {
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
  return script.wake_failure.empty() ? 0 : scripted_failure(script.wake_failure, error);
}
std::int32_t fake_stop(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("stop " + std::to_string(driver));
  return 0;
}
std::int32_t fake_release(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("release " + std::to_string(driver));
  return 0;
}
std::int32_t fake_status(std::uint64_t, TessoraDbRuntimeAutoSyncStatusV1* record, std::uint32_t,
                         TessoraDbRuntimeErrorV1*) {
  record->mode = 1;
  record->state = 3;
  record->outbound_debounce_ms = 30;
  record->active_pull_interval_ms = 200;
  record->idle_pull_interval_ms = 1000;
  record->retry_initial_ms = 250;
  record->retry_max_ms = 30000;
  return 0;
}

RuntimeApi bound_api() {
  RuntimeApi api = native_runtime_api();
  api.auto_sync_driver_start_observed = &fake_start;
  api.auto_sync_driver_wake = &fake_wake;
  api.auto_sync_driver_stop = &fake_stop;
  api.auto_sync_driver_release = &fake_release;
  api.session_auto_sync_status = &fake_status;
  return api;
}
const RuntimeApi kBoundApi = bound_api();

using Calls = std::vector<std::string>;

class SessionAutoSync : public ::testing::Test {
 protected:
  void SetUp() override {
    script = DriverScript{};
    auto opened = Session::open(scratch_ / "db", "client-a", SessionOptions{}, kBoundApi);
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
    ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings{}));
  }

  test::ScratchDirectory scratch_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionAutoSync, OpenStartsTheDriverAndCloseStopsItFirst) {
  EXPECT_EQ(session_->auto_sync_driver.driver().value(), std::optional<std::uint64_t>(40));
  ASSERT_TRUE(session_->close());
  EXPECT_EQ(script.calls, (Calls{"start", "wake 40", "stop 40", "release 40"}));
  EXPECT_EQ(session_->handle, 0u);
}

// The insert committed before the wake: its result comes back, and the
// driver whose worker ended is replaced by a running one.
TEST_F(SessionAutoSync, AWriteCommittedBeforeAStoppedDriverReturnsItsResult) {
  script.wake_failure = "automatic-sync driver is stopped";
  script.calls.clear();
  auto inserted = session_->execute_mutation("INSERT INTO t VALUES (?)",
                                             Bindings::positional({SqlValue::integer(5)}));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->changes, 1u);
  EXPECT_EQ(script.calls, (Calls{"wake 40", "stop 40", "release 40", "start"}));
  EXPECT_EQ(session_->auto_sync_driver.driver().value(), std::optional<std::uint64_t>(41));

  // Any other failure also leaves the write's result alone, and the driver
  // where it is (never stopped under the write's locks): the next write
  // wakes it again.
  script.wake_failure = "automatic-sync driver control lock is poisoned";
  script.calls.clear();
  ASSERT_TRUE(session_->execute("INSERT INTO t VALUES (6)", Bindings{}));
  EXPECT_EQ(session_->auto_sync_driver.driver().value(), std::optional<std::uint64_t>(41));
  script.wake_failure.clear();
  ASSERT_TRUE(session_->execute("INSERT INTO t VALUES (7)", Bindings{}));
  EXPECT_EQ(session_->auto_sync_driver.driver().value(), std::optional<std::uint64_t>(41));
  EXPECT_EQ(script.calls, (Calls{"wake 41", "wake 41"}));

  auto rows = session_->execute("SELECT count(*) FROM t", Bindings{});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows[0][0], SqlValue::integer(3));
}

TEST(SessionAutoSyncPolicy, AnInvalidPolicyIsRefusedBeforeTheRuntimeIsCalled) {
  test::ScratchDirectory scratch;
  SessionOptions options;
  options.sync_policy.outbound_debounce_ms = 0;
  auto opened = Session::open(scratch / "db", "client-a", options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "sync outbound debounce must be between 1 and 86400000 milliseconds");
}

TEST(SessionAutoSyncPolicy, ALocalSessionIsUnboundAndClosedSessionsRefuseTheScheduler) {
  test::ScratchDirectory scratch;
  auto opened = Session::open(scratch / "db", "client-a", SessionOptions{});
  ASSERT_TRUE(opened) << opened.error().message;
  Session& session = **opened;
  auto status = session.sync_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->state, SyncState::Unbound);
  EXPECT_EQ(session.auto_sync_driver.driver().value(), std::nullopt);
  // No cycle for an unbound session, whatever the elapsed time.
  auto driven = session.drive_sync(1'000'000);
  ASSERT_TRUE(driven) << driven.error().message;
  EXPECT_EQ(driven->counters.cycles_started, 0u);
  ASSERT_TRUE(session.close());
  for (auto result : {session.sync_status(), session.drive_sync(1)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "tessoradb Runtime session is closed");
  }
  EXPECT_TRUE(session.wake_automatic_sync());  // no driver: nothing to do
}

// --- The real runtime: a sparse session bound to a bucket directory.

class BoundSessionAutoSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{});
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_.emplace(std::move(*opened));
  }
  void TearDown() override { EXPECT_TRUE(exchange_->close()); }

  std::unique_ptr<Session> open(const SessionOptions& options) {
    auto session = Session::open_sparse_selected(scratch_ / "db", "client-a", std::nullopt, options,
                                                 *exchange_);
    EXPECT_TRUE(session) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }

  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
};

bool driver_runs(std::uint64_t driver) {
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  const bool known =
      tessoradb_auto_sync_driver_status_v1(driver, &status, sizeof(status), nullptr) == 0;
  tessoradb_runtime_buffer_release_v1(status.failure_message.token, nullptr);
  return known && status.state == 1;
}

// An automatic policy starts the driver at open, a second one wakes it, a
// manual one stops and releases it; close stops a running one first.
TEST_F(BoundSessionAutoSync, ThePolicyDecidesWhetherADriverRuns) {
  auto session = open(SessionOptions{});
  ASSERT_TRUE(session);
  const auto first = session->auto_sync_driver.driver().value();
  ASSERT_TRUE(first);
  EXPECT_TRUE(driver_runs(*first));
  ASSERT_TRUE(session->set_sync_policy(SyncPolicy{}));
  EXPECT_EQ(session->auto_sync_driver.driver().value(), first);

  SyncPolicy manual;
  manual.mode = SyncMode::Manual;
  ASSERT_TRUE(session->set_sync_policy(manual));
  EXPECT_EQ(session->auto_sync_driver.driver().value(), std::nullopt);
  EXPECT_NE(tessoradb_auto_sync_driver_wake_v1(*first, nullptr), 0);  // released

  ASSERT_TRUE(session->set_sync_policy(SyncPolicy{}));
  const auto second = session->auto_sync_driver.driver().value();
  ASSERT_TRUE(second);
  ASSERT_TRUE(session->close());
  EXPECT_EQ(session->auto_sync_driver.driver().value(), std::nullopt);
  EXPECT_NE(tessoradb_auto_sync_driver_wake_v1(*second, nullptr), 0);
}

TessoraDbAutoSyncDriverStatusV1 driver_record(std::uint64_t driver) {
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  EXPECT_EQ(tessoradb_auto_sync_driver_status_v1(driver, &status, sizeof(status), nullptr), 0);
  tessoradb_runtime_buffer_release_v1(status.failure_message.token, nullptr);
  return status;
}

// Reads leave the driver alone; commits wake it, but a wake that finds the
// cycle armed already, or a step under way, runs no step of its own: every
// step the driver takes starts a cycle, and many commits within one debounce
// cost one cycle.
TEST_F(BoundSessionAutoSync, OnlyCommitsWakeTheDriverAndTheirWakesAreFolded) {
  SessionOptions options;
  options.sync_policy.outbound_debounce_ms = 1'000;
  options.sync_policy.active_pull_interval_ms = 600'000;
  options.sync_policy.idle_pull_interval_ms = 600'000;
  auto session = open(options);
  ASSERT_TRUE(session);
  const std::uint64_t driver = session->auto_sync_driver.driver().value().value();
  auto cycles = [&] { return session->sync_status().value().counters.cycles_started; };
  auto published = [&] { return session->sync_status().value().counters.cycles_published; };
  auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(session->execute("CREATE TABLE t(v)", Bindings{}));
  // The open's cycle and the table's publication are behind, each its own
  // step; only the long pulls are ahead.
  ASSERT_TRUE(
      wait_for([&] { return published() == 1 && driver_record(driver).steps == cycles(); }));
  const auto before = driver_record(driver);
  const auto cycles_before = cycles();

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(session->read("SELECT count(*) FROM t", Bindings{}));
  const auto after_reads = driver_record(driver);
  EXPECT_EQ(after_reads.wakes, before.wakes) << "a read commits nothing";
  EXPECT_EQ(after_reads.steps, before.steps);

  constexpr std::uint64_t kCommits = 30;
  for (std::uint64_t i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(session->execute_mutation("INSERT INTO t VALUES (1)", Bindings{}));
  }
  EXPECT_EQ(driver_record(driver).wakes, before.wakes + kCommits);
  // The worker counts its step only after the step's cycle is visible in
  // the status, so the count may lag the cycles for a moment.
  ASSERT_TRUE(wait_for([&] {
    return published() >= 2 && session->sync_status().value().state == SyncState::Scheduled &&
           driver_record(driver).steps - before.steps >= cycles() - cycles_before;
  }));
  const auto after = driver_record(driver);
  EXPECT_EQ(after.steps - before.steps, cycles() - cycles_before) << "a step without a cycle";
  EXPECT_LT(after.steps - before.steps, kCommits / 3);
  ASSERT_TRUE(session->close());
}

// The driver publishes what the session writes, and its observer sees it.
TEST_F(BoundSessionAutoSync, TheDriverPublishesTheSessionsWrites) {
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<SyncStatus> published;
  SessionOptions options;
  options.observer = AutoSyncObserver([&](const SyncStatus& status) {
    std::lock_guard lock(mutex);
    if (status.last_outcome == LastSyncOutcome::Published) published = status;
    seen.notify_all();
  });
  auto session = open(options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("CREATE TABLE t(v)", Bindings{}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        seen.wait_for(lock, std::chrono::seconds(20), [&] { return published.has_value(); }));
  }
  auto remote = exchange_->current_revision();
  ASSERT_TRUE(remote) << remote.error().message;
  EXPECT_TRUE(*remote);
  ASSERT_TRUE(session->close());
}

}  // namespace session_auto_sync_test
}  // namespace tessoradb::app::integrator
