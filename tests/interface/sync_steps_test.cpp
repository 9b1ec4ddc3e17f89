// A sync driven step by step through the exports by two sessions, each over
// its own directory, sharing one bucket directory; rows are written through
// an extra connection of each session.
#include "interface/sync_steps_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "interface/busy_database_owner.hpp"
#include "interface/lib/export_call_support.hpp"

namespace tessoradb::interface {
namespace sync_steps_test {

TEST_F(SyncSteps, PublishAndApplyThenALosingClientGetsAConflict) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  EXPECT_EQ(prepare(a), 0u);  // nothing pending yet

  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  execute(a, "INSERT INTO t VALUES (1, 'one')");
  const auto prepared = prepare(a);
  ASSERT_NE(prepared, 0u);
  const auto published = publish(prepared);
  EXPECT_EQ(published.kind, 1u);
  EXPECT_EQ(published.has_base_revision, 0u);  // the bucket's first publication
  EXPECT_GE(published.transaction_count, 2u);
  EXPECT_EQ(published.reason.token, 0u);

  std::uint32_t applied = 7;
  ASSERT_EQ(tessoradb_runtime_session_apply_sync_v1(a, published.outcome, &applied, &error_), 0)
      << message_of(error_);
  EXPECT_EQ(applied, 1u);
  // Another session's outcome is refused before its kind is looked at.
  expect_misuse(tessoradb_runtime_session_apply_sync_v1(b, published.outcome, &applied, &error_),
                "sync outcome belongs to another session handle");
  EXPECT_EQ(applied, 0u);

  execute(b, "CREATE TABLE u(y)");
  const auto lost = publish(prepare(b));
  EXPECT_EQ(lost.kind, 2u);
  EXPECT_EQ(lost.has_remote_revision, 1u);
  EXPECT_EQ(lost.transaction_count, 0u);
  ASSERT_NE(lost.reason.token, 0u);
  EXPECT_GT(lost.reason.length, 0u);
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(lost.reason.token, nullptr), 0);
  {
    auto entry = lookup_session(b);
    ASSERT_TRUE(entry.has_value());
    auto guard = (*entry)->auto_sync_mutex.lock();
    EXPECT_TRUE((*entry)->scheduler.status().conflict_reason.has_value());
  }
  expect_misuse(tessoradb_runtime_session_apply_sync_v1(b, lost.outcome, &applied, &error_),
                "a conflict outcome cannot be applied");
  TDB_ASSERT_OK(lookup_outcome(lost.outcome));  // still there for a rebase
}

// The conflict is told to the preparing session's scheduler; a session that
// is gone by then cannot be told, so the call fails and leaves no outcome
// behind instead of reporting a conflict nobody will see.
TEST_F(SyncSteps, AConflictForASessionReleasedMeanwhileFailsAndRegistersNothing) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x)");
  ASSERT_EQ(publish(prepare(a)).kind, 1u);
  execute(b, "CREATE TABLE u(y)");
  const auto prepared = prepare(b);
  ASSERT_NE(prepared, 0u);

  const auto writer = writers_.at(b);
  TDB_ASSERT_OK(close_connection(writer));
  TDB_ASSERT_OK(release_connection(writer));
  std::erase(connections_, writer);
  TDB_ASSERT_OK(close_session(b));
  TDB_ASSERT_OK(release_session(b));
  std::erase(sessions_, b);

  TessoraDbRuntimeSyncOutcomeV1 outcome;
  tessoradb_runtime_sync_outcome_init_v1(&outcome);
  expect_misuse(tessoradb_runtime_exchange_execute_v1(exchange_, prepared, &outcome,
                                                      sizeof(outcome), &error_),
                "session handle is invalid or released");
  EXPECT_EQ(outcome.kind, 0u);
  EXPECT_EQ(outcome.outcome, 0u);
  const auto left = sync_outcomes().any_of([b](const OutcomeEntry& e) { return e.session == b; });
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(*left);
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, nullptr), 0);
}

TEST_F(SyncSteps, PrefixCountsAndOutputChecks) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  execute(a, "INSERT INTO t VALUES (1)");
  std::uint64_t prepared = 5;
  EXPECT_EQ(tessoradb_runtime_session_prepare_sync_v1(a, 100, &prepared, &error_), 18);
  EXPECT_EQ(message_of(error_), "prefix count is outside the pending outbox");
  EXPECT_EQ(prepared, 0u);
  const auto first = prepare(a, 1);
  ASSERT_NE(first, 0u);
  const auto once = publish(first);
  EXPECT_EQ(once.transaction_count, 1u);

  expect_misuse(tessoradb_runtime_session_prepare_sync_v1(a, 1, nullptr, &error_),
                "prepared-sync output is null");
  expect_misuse(tessoradb_runtime_session_apply_sync_v1(a, once.outcome, nullptr, &error_),
                "sync-apply output is null");
  std::uint64_t cleared = 9;
  EXPECT_EQ(tessoradb_runtime_session_clear_quarantines_v1(a, &cleared, &error_), 0);
  EXPECT_EQ(cleared, 0u);
  TessoraDbRuntimeSyncOutcomeV1 outcome;
  tessoradb_runtime_sync_outcome_init_v1(&outcome);
  // The size is refused before the prepared token is looked at.
  expect_misuse(tessoradb_runtime_exchange_execute_v1(exchange_, 0, &outcome, 215, &error_),
                "sync-outcome output has the wrong structure size");
  expect_misuse(tessoradb_runtime_exchange_execute_with_uploads_v1(exchange_, 0, nullptr,
                                                                   &outcome, 217, &error_),
                "sync-outcome output has the wrong structure size");
  expect_misuse(tessoradb_runtime_exchange_execute_v1(exchange_, 0, nullptr, 215, &error_),
                "sync-outcome output is null");
  // A token of another kind is refused as unregistered.
  expect_misuse(tessoradb_runtime_exchange_execute_v1(exchange_, once.outcome, &outcome,
                                                      sizeof(outcome), &error_),
                "prepared-sync token is invalid or released");
}

TEST_F(SyncSteps, ReleasesTakeEachTokenOnceAndOnlyFromItsOwnKind) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto prepared = prepare(a);
  const auto outcome = publish(prepared);
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(0, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_outcome_release_v1(0, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_rebase_release_v1(0, &error_), 0);
  expect_misuse(tessoradb_runtime_outcome_release_v1(prepared, &error_),
                "sync-outcome token is invalid or released");
  expect_misuse(tessoradb_runtime_rebase_release_v1(outcome.outcome, &error_),
                "prepared-rebase token is invalid or released");
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_outcome_release_v1(outcome.outcome, &error_), 0);
  expect_misuse(tessoradb_runtime_prepared_release_v1(prepared, &error_),
                "prepared-sync token is invalid or released");
  expect_misuse(tessoradb_runtime_outcome_release_v1(outcome.outcome, &error_),
                "sync-outcome token is invalid or released");
}

// A published prefix the host lets go of is freed by the session's database
// owner once it is free, not by the releasing call; with the session closed
// there is no owner, and the release frees it itself.
TEST_F(SyncSteps, ReleasedSyncValuesAreFreedByTheDatabaseOwnerOrAtOnceWithoutIt) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto prepared = prepare(a);
  const auto outcome = publish(prepared);
  std::uint32_t applied = 0;
  ASSERT_EQ(tessoradb_runtime_session_apply_sync_v1(a, outcome.outcome, &applied, &error_), 0)
      << message_of(error_);
  const std::weak_ptr<const PreparedEntry> prepared_entry = *prepared_syncs().lookup(prepared);
  const std::weak_ptr<const OutcomeEntry> outcome_entry = *lookup_outcome(outcome.outcome);

  // The owner is kept busy: both releases return with their values still
  // alive, waiting for it.
  const auto session = *lookup_session(a);
  auto busy = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::latch>(1);
  auto held = session->database_owner.submit(
      [busy, started](runtime::LocalBranch&) -> runtime::Result<void> {
        started->count_down();
        busy->wait();
        return {};
      });
  ASSERT_TRUE(held.has_value());
  started->wait();
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_outcome_release_v1(outcome.outcome, &error_), 0);
  EXPECT_FALSE(prepared_entry.expired());
  EXPECT_FALSE(outcome_entry.expired());
  busy->count_down();
  TDB_ASSERT_OK(std::move(*held).wait());
  auto fence = session->database_owner.submit_fence();
  ASSERT_TRUE(fence.has_value());
  TDB_ASSERT_OK(std::move(*fence).wait());
  EXPECT_TRUE(prepared_entry.expired());
  EXPECT_TRUE(outcome_entry.expired());

  // After close: freed by the release itself.
  execute(a, "INSERT INTO t VALUES (1)");
  const auto second_prepared = prepare(a);
  const auto second = publish(second_prepared);
  const std::weak_ptr<const PreparedEntry> closed_prepared =
      *prepared_syncs().lookup(second_prepared);
  const std::weak_ptr<const OutcomeEntry> closed_outcome = *lookup_outcome(second.outcome);
  static_cast<void>(close_connection(connections_.front()));
  connections_.clear();
  TDB_ASSERT_OK(close_session(a));
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(second_prepared, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_outcome_release_v1(second.outcome, &error_), 0);
  EXPECT_TRUE(closed_prepared.expired());
  EXPECT_TRUE(closed_outcome.expired());
}

std::uint64_t released_by_hook = 0;
std::shared_ptr<AbiSession> kept_by_test;

TEST_F(SyncSteps, ASessionReleasedAfterTheApplyStillGetsItsResult) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto outcome = publish(prepare(a));
  released_by_hook = a;
  kept_by_test = *lookup_session(a);
  testing_hooks::set_after_durable_apply(
      [] { static_cast<void>(sessions().remove(released_by_hook)); });
  std::uint32_t applied = 0;
  const auto code = tessoradb_runtime_session_apply_sync_v1(a, outcome.outcome, &applied, &error_);
  testing_hooks::set_after_durable_apply(nullptr);
  EXPECT_EQ(code, 0) << message_of(error_);
  EXPECT_EQ(applied, 1u);
  // The registry no longer has the session: close it through the reference kept.
  static_cast<void>(close_connection(connections_.front()));
  connections_.clear();
  static_cast<void>(kept_by_test->slot.runtime->close());
  kept_by_test.reset();
  sessions_.clear();
}

// A sparse session pinned to a revision can never publish: its automatic
// sync stays unbound and its connections keep no checkpoint thresholds,
// while a head-bound one over the same exchange is bound and keeps them.
TEST_F(SyncSteps, AnExactRevisionSparseSessionIsUnboundAndKeepsNoThresholds) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  execute(a, "INSERT INTO t VALUES (1), (2)");
  const auto published = publish(prepare(a));
  ASSERT_EQ(published.kind, 1u);
  const auto revision =
      runtime::Digest::from_bytes(std::span<const std::uint8_t, 32>(published.revision));

  auto open_sparse = [&](const std::string& name, std::optional<runtime::Digest> pinned) {
    const auto root = (scratch_ / name).string();
    std::filesystem::create_directories(root);
    TessoraDbRuntimeOpenOptionsV1 record;
    tessoradb_runtime_open_options_init_v1(&record);
    record.root_data = root.data();
    record.root_length = root.size();
    record.client_id_data = name.data();
    record.client_id_length = name.size();
    auto plan = parse_open_options(record);
    EXPECT_TRUE(plan.has_value());
    EXPECT_EQ(plan->engine_profile, runtime::SqliteEngineProfile::WalExclusiveV1);
    EXPECT_TRUE(plan->connections.checkpoint.has_value());
    auto token = open_sparse_session(*plan, SparseRequest{pinned, std::nullopt, exchange_}, nullptr);
    EXPECT_TRUE(token.has_value()) << token.error().debug_string();
    if (token) sessions_.push_back(*token);
    return token.value_or(0);
  };
  struct Case {
    std::string name;
    std::optional<runtime::Digest> pinned;
  };
  for (const Case& row : {Case{"pinned", revision}, Case{"head", std::nullopt}}) {
    SCOPED_TRACE(row.name);
    const auto token = open_sparse(row.name, row.pinned);
    ASSERT_NE(token, 0u);
    auto entry = lookup_session(token);
    TDB_ASSERT_OK(entry);
    {
      auto held = lock_for_observation(**entry);
      TDB_ASSERT_OK(held);
      EXPECT_EQ(held->slot().exact_revision, row.pinned.has_value());
      ASSERT_TRUE(held->slot().default_settings.has_value());
      EXPECT_EQ(held->slot().default_settings->connections.checkpoint.has_value(),
                !row.pinned.has_value());
    }
    // Both read the published rows through a connection of their own.
    auto connection = connect_session(token, {});
    TDB_ASSERT_OK(connection);
    connections_.push_back(*connection);
    {
      auto opened = connections().lookup(*connection);
      TDB_ASSERT_OK(opened);
      auto guard = (*opened)->lifecycle.lock();
      auto rows = (*opened)->connection->execute("SELECT count(*) FROM t", runtime::SqliteBindings());
      TDB_ASSERT_OK(rows);
      EXPECT_EQ(rows->rows.at(0).at(0), runtime::SqliteValue::integer(2));
    }
    auto state = (*entry)->auto_sync_mutex.lock();
    if (row.pinned) {
      EXPECT_EQ((*entry)->scheduler.state(), runtime::AutoSyncState::Unbound);
    } else {
      EXPECT_NE((*entry)->scheduler.state(), runtime::AutoSyncState::Unbound);
    }
  }
}

// The rows `sql` gives on the session's primary connection, or the failure.
std::int32_t on_primary(std::uint64_t session, const std::string& sql, runtime::SqliteRows& out) {
  const auto text = export_calls::view(sql);
  const auto none = export_calls::view("");
  TessoraDbRuntimeBufferV1 rows{};
  export_calls::Error error;
  const std::int32_t code =
      tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error.record);
  EXPECT_EQ(code, 0) << sql << ": " << error.message();
  if (code == 0) out = export_calls::take_rows(rows);
  return code;
}

std::size_t rows_on_connection(std::uint64_t connection) {
  const auto text = export_calls::view("SELECT x FROM t");
  const auto none = export_calls::view("");
  TessoraDbRuntimeBufferV1 rows{};
  export_calls::Error error;
  const std::int32_t code =
      tessoradb_runtime_connection_execute_v1(connection, &text, &none, &rows, &error.record);
  EXPECT_EQ(code, 0) << error.message();
  return code == 0 ? export_calls::take_rows(rows).rows.size() : 0;
}

std::size_t rows_on_primary(std::uint64_t session) {
  runtime::SqliteRows rows;
  on_primary(session, "SELECT x FROM t", rows);
  return rows.rows.size();
}

// Freezing a prefix and applying a publication, through the stepwise
// exports and through a sync operation, each held with its bracket up: a
// read on the session's primary connection is answered meanwhile, and a
// commit on it waits for the bracket and lands after it, without keeping a
// read on another connection of the session out. One publication per
// test, since each test has a bucket of its own.
class HeldSyncSteps : public SyncSteps {
 protected:
  enum class Step : std::uint8_t { Prepare, Apply, Start, Complete };

  void hold(const char* name, Step step) {
    SCOPED_TRACE(name);
    const auto a = open_session(name);
    execute(a, "CREATE TABLE t(x)");
    execute(a, "INSERT INTO t VALUES (1)");
    // Opened before the step: a connection still to open waits for it.
    ASSERT_EQ(rows_on_primary(a), 1u);

    std::uint64_t outcome = 0;
    std::uint64_t operation = 0;
    TessoraDbRuntimeSyncOutcomeV1 record;
    tessoradb_runtime_sync_outcome_init_v1(&record);
    if (step == Step::Apply) {
      const auto published = publish(prepare(a));
      ASSERT_EQ(published.kind, 1u);
      outcome = published.outcome;
    }
    if (step == Step::Complete) {
      ASSERT_EQ(
          tessoradb_runtime_session_start_sync_v1(a, kEveryPendingCommit, &operation, &error_), 0)
          << message_of(error_);
      ASSERT_EQ(tessoradb_runtime_sync_operation_exchange_v1(operation, exchange_, &record,
                                                             sizeof record, &error_),
                0)
          << message_of(error_);
      ASSERT_EQ(record.kind, 1u);
    }

    held_steps::BusyDatabaseOwner busy(a);
    std::int32_t stepped = -1;
    std::uint64_t prepared = 0;
    std::uint32_t applied = 0;
    TessoraDbRuntimeErrorV1 step_error;
    tessoradb_runtime_error_init_v1(&step_error);
    std::thread stepping([&] {
      switch (step) {
        case Step::Prepare:
          stepped = tessoradb_runtime_session_prepare_sync_v1(a, kEveryPendingCommit, &prepared,
                                                              &step_error);
          break;
        case Step::Apply:
          stepped = tessoradb_runtime_session_apply_sync_v1(a, outcome, &applied, &step_error);
          break;
        case Step::Start:
          stepped = tessoradb_runtime_session_start_sync_v1(a, kEveryPendingCommit, &operation,
                                                            &step_error);
          break;
        case Step::Complete:
          stepped = tessoradb_runtime_sync_operation_complete_v1(operation, &record, sizeof record,
                                                                 &step_error);
          break;
      }
    });
    busy.wait_for_barrier();
    auto read = std::async(std::launch::async, [a] { return rows_on_primary(a); });
    const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the read waited for the step";
    auto commit = std::async(std::launch::async, [a] {
      runtime::SqliteRows none;
      return on_primary(a, "INSERT INTO t VALUES (2)", none);
    });
    EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the commit went past the step";
    // The commit waiting for the step keeps no other connection's read out.
    const std::uint64_t writer = writers_.at(a);
    auto beside = std::async(std::launch::async, [writer] { return rows_on_connection(writer); });
    const bool admitted = beside.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(admitted) << "a connection's read waited behind the waiting commit";
    busy.release();
    stepping.join();
    EXPECT_EQ(stepped, 0) << message_of(step_error);
    EXPECT_EQ(read.get(), 1u);
    EXPECT_EQ(beside.get(), 1u);
    EXPECT_EQ(commit.get(), 0);
    EXPECT_EQ(rows_on_primary(a), 2u);

    if (prepared != 0) {
      EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, nullptr), 0);
    }
    if (outcome != 0) {
      EXPECT_EQ(tessoradb_runtime_outcome_release_v1(outcome, nullptr), 0);
    }
    if (operation != 0) {
      EXPECT_EQ(tessoradb_runtime_sync_operation_release_v1(operation, nullptr), 0);
    }
  }
};

TEST_F(HeldSyncSteps, PrimaryReadsPassTheStepwiseFreezeAndApply) {
  hold("prepare", Step::Prepare);
  hold("apply", Step::Apply);
}

TEST_F(HeldSyncSteps, PrimaryReadsPassASyncOperationsFreezeAndCompletion) {
  hold("start", Step::Start);
  hold("complete", Step::Complete);
}

// Holds the first step that meets the slot's hook at `point`, with the slot
// mutex let go and the step's mark up, until released; later steps pass.
class HeldLetGoStep {
 public:
  explicit HeldLetGoStep(testing_hooks::LetGoStep point) : point_(point) {
    current_.store(this);
    testing_hooks::slot_let_go_step.store(&meet);
  }
  ~HeldLetGoStep() {
    release();
    testing_hooks::slot_let_go_step.store(nullptr);
    current_.store(nullptr);
  }
  HeldLetGoStep(const HeldLetGoStep&) = delete;
  HeldLetGoStep& operator=(const HeldLetGoStep&) = delete;

  // A test failure when no step came (it failed before, say).
  void wait_until_held() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held_.load()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no step reached the hook";
        return;
      }
      std::this_thread::yield();
    }
  }
  void release() {
    if (!released_.exchange(true)) release_.count_down();
  }

 private:
  static void meet(testing_hooks::LetGoStep point) {
    HeldLetGoStep* hold = current_.load();
    if (hold == nullptr || point != hold->point_ || hold->taken_.exchange(true)) return;
    hold->held_.store(true);
    hold->release_.wait();
  }

  inline static std::atomic<HeldLetGoStep*> current_{nullptr};
  testing_hooks::LetGoStep point_;
  std::atomic<bool> taken_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::latch release_{1};
};

// A freeze or an acknowledgement held with the slot let go, before its
// operation or after it, outside the runtime's bracket: a commit on the
// session's primary connection goes on and returns meanwhile, and the step
// sees it wholly or not at all. A freeze held before its operation takes the
// commit in; held after it, it leaves the commit to the next publication; an
// acknowledgement leaves it pending either way. Each case publishes, so each
// has a bucket of its own.
class LetGoSyncSteps : public SyncSteps {
 protected:
  void hold(bool apply, testing_hooks::LetGoStep point) {
    const bool before = point == testing_hooks::LetGoStep::BeforeOperation;
    const auto a = open_session("a");
    execute(a, "CREATE TABLE t(x)");
    execute(a, "INSERT INTO t VALUES (1)");
    // Opened before the step: a connection still to open waits for it.
    ASSERT_EQ(rows_on_primary(a), 1u);
    TessoraDbRuntimeSyncOutcomeV1 frozen{};
    if (apply) {
      frozen = publish(prepare(a));
      ASSERT_EQ(frozen.kind, 1u);
    }

    std::optional<HeldLetGoStep> held(std::in_place, point);
    std::int32_t stepped = -1;
    std::uint64_t prepared = 0;
    std::uint32_t applied = 0;
    TessoraDbRuntimeErrorV1 step_error;
    tessoradb_runtime_error_init_v1(&step_error);
    std::thread stepping([&] {
      stepped = apply ? tessoradb_runtime_session_apply_sync_v1(a, frozen.outcome, &applied,
                                                                &step_error)
                      : tessoradb_runtime_session_prepare_sync_v1(a, kEveryPendingCommit,
                                                                  &prepared, &step_error);
    });
    held->wait_until_held();
    auto commit = std::async(std::launch::async, [a] {
      runtime::SqliteRows none;
      return on_primary(a, "INSERT INTO t VALUES (2)", none);
    });
    const bool committed = commit.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(committed) << "the commit waited for the step";
    held->release();
    stepping.join();
    held.reset();
    ASSERT_EQ(stepped, 0) << message_of(step_error);
    EXPECT_EQ(commit.get(), 0);
    EXPECT_EQ(rows_on_primary(a), 2u);

    if (apply) {
      EXPECT_EQ(applied, 1u);
      EXPECT_EQ(tessoradb_runtime_outcome_release_v1(frozen.outcome, nullptr), 0);
    } else {
      const auto published = publish(prepared);
      ASSERT_EQ(published.kind, 1u);
      ASSERT_EQ(tessoradb_runtime_session_apply_sync_v1(a, published.outcome, &applied, &error_),
                0)
          << message_of(error_);
      EXPECT_EQ(tessoradb_runtime_outcome_release_v1(published.outcome, nullptr), 0);
      EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, nullptr), 0);
      if (before) {
        EXPECT_EQ(prepare(a), 0u) << "the freeze left the commit out";
        return;
      }
    }
    const auto next = prepare(a);
    ASSERT_NE(next, 0u) << "the step took in a commit made after it";
    const auto rest = publish(next);
    EXPECT_EQ(rest.kind, 1u);
    EXPECT_EQ(rest.transaction_count, 1u);
    EXPECT_EQ(tessoradb_runtime_outcome_release_v1(rest.outcome, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_prepared_release_v1(next, nullptr), 0);
  }
};

TEST_F(LetGoSyncSteps, APrimaryCommitGoesOnBeforeAFreezeAndIsFrozen) {
  hold(false, testing_hooks::LetGoStep::BeforeOperation);
}

TEST_F(LetGoSyncSteps, APrimaryCommitGoesOnAfterAFreezeAndWaitsForTheNextOne) {
  hold(false, testing_hooks::LetGoStep::AfterOperation);
}

TEST_F(LetGoSyncSteps, APrimaryCommitGoesOnBeforeAnAcknowledgementAndStaysPending) {
  hold(true, testing_hooks::LetGoStep::BeforeOperation);
}

TEST_F(LetGoSyncSteps, APrimaryCommitGoesOnAfterAnAcknowledgementAndStaysPending) {
  hold(true, testing_hooks::LetGoStep::AfterOperation);
}

// The branch status and the connection count answer while another thread's
// freeze is held with the slot let go, instead of waiting for all the step
// waits for; the status shows the branch as the owner holds it, the prefix
// frozen or not yet.
TEST_F(LetGoSyncSteps, TheStatusAnswersBesideAHeldFreeze) {
  struct Case {
    testing_hooks::LetGoStep point;
    std::uint32_t frozen;
  };
  for (const Case& c : {Case{testing_hooks::LetGoStep::BeforeOperation, 0},
                        Case{testing_hooks::LetGoStep::AfterOperation, 1}}) {
    SCOPED_TRACE(c.frozen);
    const auto a = open_session(c.frozen == 0 ? "before" : "after");
    execute(a, "CREATE TABLE t(x)");
    execute(a, "INSERT INTO t VALUES (1)");
    TessoraDbRuntimeBranchStatusV1 before;
    tessoradb_runtime_branch_status_init_v1(&before);
    ASSERT_EQ(tessoradb_runtime_session_branch_status_v1(a, &before, sizeof before, &error_), 0)
        << message_of(error_);
    ASSERT_EQ(before.frozen_prefix_present, 0u);
    std::optional<HeldLetGoStep> held(std::in_place, c.point);
    std::uint64_t prepared = 0;
    std::int32_t stepped = -1;
    TessoraDbRuntimeErrorV1 step_error;
    tessoradb_runtime_error_init_v1(&step_error);
    std::thread stepping([&] {
      stepped =
          tessoradb_runtime_session_prepare_sync_v1(a, kEveryPendingCommit, &prepared, &step_error);
    });
    held->wait_until_held();
    struct Observed {
      std::int32_t status = -1;
      TessoraDbRuntimeBranchStatusV1 record{};
      std::int32_t counted = -1;
      std::uint64_t connections = 0;
    };
    auto observed = std::async(std::launch::async, [a] {
      Observed seen;
      tessoradb_runtime_branch_status_init_v1(&seen.record);
      seen.status =
          tessoradb_runtime_session_branch_status_v1(a, &seen.record, sizeof seen.record, nullptr);
      seen.counted = tessoradb_runtime_session_connection_count_v1(a, &seen.connections, nullptr);
      return seen;
    });
    const bool answered = observed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the status waited for the step";
    held->release();
    stepping.join();
    held.reset();
    ASSERT_EQ(stepped, 0) << message_of(step_error);
    const Observed seen = observed.get();
    ASSERT_EQ(seen.status, 0);
    EXPECT_EQ(seen.record.frozen_prefix_present, c.frozen);
    EXPECT_EQ(seen.record.pending_commit_count, before.pending_commit_count);
    ASSERT_EQ(seen.counted, 0);
    EXPECT_GE(seen.connections, 1u);
    EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, nullptr), 0);
  }
}

}  // namespace sync_steps_test
}  // namespace tessoradb::interface
