// Automatic sync of bound sessions driven through the exports with explicit
// elapsed times: the scheduler's timers, each way a cycle can end, and the
// status record that reports it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "auto_sync_fixture.hpp"
#include "interface/busy_database_owner.hpp"
#include "interface/auto_sync/cycle.hpp"
#include "interface/auto_sync/outcome.hpp"
#include "interface/auto_sync/status.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/primary_connection.hpp"

namespace tessoradb::interface {
namespace auto_sync_test {

using namespace auto_sync_fixture;
using runtime::ErrorKind;
namespace completion = runtime::auto_sync;

// State numbers as the record carries them, written out so that a renumbering breaks these tests.
// States 1 (manual) and 2 (unbound) appear as literals below. The last_outcome numbers used are 0
// none yet, 1 nothing to do, 2 published, 3 pulled, 4 conflict, 5 retryable failure and 6
// deferred.
constexpr std::uint32_t kScheduled = 3;
constexpr std::uint32_t kIdle = 5;
constexpr std::uint32_t kBackoff = 6;
constexpr std::uint32_t kConflict = 7;
constexpr std::uint32_t kClosed = 9;

// Turns the 32 raw bytes of a record into the digest's text form, so they can be compared with a
// revision the session reports as text.
std::string hex_of(const std::uint8_t (&raw)[32]) {
  return runtime::Digest::from_bytes(std::span<const std::uint8_t, 32>(raw)).text();
}

// --- Classification and the record, without sessions.

TEST(AutoSyncFailure, ClassifiesByKindAndText) {
  struct Row {
    ErrorKind kind;
    std::string message;
    int expected;  // 0 retryable, 1 deferred, 2 failed
  };
  // The rows pin how texts are matched. The transaction bracket text is found after a leading "x",
  // but the active operation text must stand alone: with "oops: " before it the result is a
  // failure. The kind counts too, as the autocommit text defers under ContractViolation and fails
  // under Sqlite. HistoryRetired fails here, although a cycle that meets it during a resync backs
  // off.
  const Row rows[] = {
      {ErrorKind::StorageUnavailable, "disk gone", 0},
      {ErrorKind::Unavailable, "bucket busy", 0},
      {ErrorKind::SyncDeferred, "later", 0},
      {ErrorKind::ContractViolation, "prepare sync requires SQLite autocommit mode", 1},
      {ErrorKind::ContractViolation, "x requires a terminal transaction bracket (open)", 1},
      {ErrorKind::ContractViolation, "session handle has an active local operation", 1},
      {ErrorKind::ContractViolation, "oops: session handle has an active local operation", 2},
      {ErrorKind::Sqlite, "session handle has an active local operation", 1},
      {ErrorKind::Sqlite, "requires SQLite autocommit mode", 2},
      {ErrorKind::HistoryRetired, "gone", 2},
      {ErrorKind::ContractViolation, "session handle is closed", 2},
  };
  for (const auto& row : rows) {
    const auto classified = auto_sync_failure({row.kind, row.message});
    SCOPED_TRACE(row.message);
    switch (row.expected) {
      case 0: {
        const auto* retry = std::get_if<completion::Retryable>(&classified);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->kind, row.kind);
        EXPECT_EQ(retry->message, row.message);
        break;
      }
      case 1:
        // A deferral is checked by its type alone; kind and message are compared for the other two
        // results, which have to report them.
        EXPECT_TRUE(std::holds_alternative<completion::Deferred>(classified));
        break;
      default: {
        const auto* failed = std::get_if<completion::Failed>(&classified);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->kind, row.kind);
        EXPECT_EQ(failed->message, row.message);
      }
    }
  }
}

TEST(AutoSyncRecord, PullDetailsAndCountsFollowTheLastOutcome) {
  runtime::AutoSyncStatus status;
  // The first list holds the replayed entries and the second the quarantined ones, which gives the
  // counts 2 and 1 below.
  LastAutoSyncOutcome pulled{{"t1", "t22"}, {"q"}, std::nullopt, LastOutcomeKind::Pulled};
  auto record = abi_auto_sync_status(status, pulled).value();
  EXPECT_EQ(record.last_outcome, 3u);
  EXPECT_EQ(record.replayed_count, 2u);
  EXPECT_EQ(record.quarantined_count, 1u);
  // The layout is a four-byte tag, then for each list an eight-byte big-endian count followed by
  // its strings, each with an eight-byte big-endian length before its bytes. Here that is 4 + 8 +
  // 10 + 11 for the first list and 8 + 9 for the second, 50 bytes in all.
  const std::vector<std::uint8_t> expected = {
      'S', 'V', 'A', '1', 0, 0, 0, 0, 0, 0, 0, 2,                      // two replayed
      0,   0,   0,   0,   0, 0, 0, 2, 't', '1',                         //
      0,   0,   0,   0,   0, 0, 0, 3, 't', '2', '2',                    //
      0,   0,   0,   0,   0, 0, 0, 1, 0,   0,   0, 0, 0, 0, 0, 1, 'q'};  // one quarantined
  EXPECT_EQ(std::vector<std::uint8_t>(record.pull_details.data,
                                      record.pull_details.data + record.pull_details.length),
            expected);
  EXPECT_EQ(record.error.token, 0u) << "an absent text is an empty buffer";
  // This record did not pass through take_status, so its one real buffer is released by hand.
  EXPECT_TRUE(release_buffer(record.pull_details.token).has_value());

  // Any other outcome: no details, the (empty) list lengths still stated.
  LastAutoSyncOutcome published{{}, {}, std::nullopt, LastOutcomeKind::Published};
  record = abi_auto_sync_status(status, published).value();
  EXPECT_EQ(record.pull_details.token, 0u);
  EXPECT_EQ(record.pull_details.length, 0u);
  EXPECT_EQ(record.replayed_count, 0u);

  // A revision text that cannot be read as a digest refuses the whole conversion: the result holds
  // an error instead of a record, even though the error text and the pull outcome beside it are
  // valid.
  status.conflict_revision = "not a digest";
  status.last_error_message = "kept";
  const auto refused = abi_auto_sync_status(status, pulled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
}

// --- Through the exports.

using AutoSync = BoundSessions;

TEST_F(AutoSync, NewSessionsReportTheirBindingAndNothingYet) {
  const auto bound = open_session("a");
  const auto unbound = open_session("u", false);
  const auto fresh = status(bound);
  EXPECT_EQ(fresh.record.mode, 1u);
  EXPECT_EQ(fresh.record.state, kScheduled);
  // A present delay of zero means due now. A missing delay means nothing is planned, as for the
  // unbound session below, so both fields have to be checked.
  EXPECT_EQ(fresh.record.has_delay, 1u);
  EXPECT_EQ(fresh.record.delay_ms, 0u);
  EXPECT_EQ(fresh.record.last_outcome, 0u);
  EXPECT_EQ(fresh.record.has_attempt_revision, 0u);
  // No policy has been set on this session, so these are the values it starts with.
  EXPECT_EQ(fresh.record.outbound_debounce_ms, 30u);
  EXPECT_EQ(fresh.record.retry_max_ms, 30000u);
  EXPECT_TRUE(fresh.error.empty() && fresh.conflict_reason.empty() && fresh.pull_details.empty());

  EXPECT_EQ(status(unbound).record.state, 2u);
  // An unbound session never runs a cycle, whatever time passes.
  const auto driven = drive(unbound, 1'000'000);
  EXPECT_EQ(driven.record.state, 2u);
  EXPECT_EQ(driven.record.cycles_started, 0u);
  EXPECT_EQ(driven.record.has_delay, 0u);
}

// Follows one session through a first empty cycle, the wait after a commit, a publication and the
// return to idle. Each delay is the rest of the previous one after the driven time, or a new one
// set by a commit or a cycle.
TEST_F(AutoSync, DebounceThenPublishThenIdle) {
  const auto a = open_session("a");
  // Due at once: nothing to publish, no remote head.
  auto first = drive(a, 0);
  EXPECT_EQ(first.record.cycles_started, 1u);
  EXPECT_EQ(first.record.last_outcome, 1u);
  EXPECT_EQ(first.record.state, kIdle);
  // With nothing to do the next look at the remote is a full second away; after a cycle that moved
  // data, further down, it is 200 ms.
  EXPECT_EQ(first.record.delay_ms, 1000u);

  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  // The commit pulls the next cycle forward from 1000 ms to the 30 ms debounce.
  EXPECT_EQ(status(a).record.delay_ms, 30u);
  execute(a, "INSERT INTO t VALUES (1, 'one')");
  EXPECT_EQ(status(a).record.delay_ms, 30u) << "a later commit keeps the earlier due time";
  EXPECT_EQ(drive(a, 10).record.delay_ms, 20u);
  EXPECT_EQ(status(a).record.delay_ms, 20u) << "status changes nothing";
  const auto waiting = drive(a, 10);
  EXPECT_EQ(waiting.record.delay_ms, 10u);
  EXPECT_EQ(waiting.record.cycles_started, 1u);

  // The three drives add up to 10 + 10 + 15 = 35 ms, past the 30 ms debounce, so this one starts
  // the second cycle.
  const auto published = drive(a, 15);
  EXPECT_EQ(published.record.cycles_started, 2u);
  EXPECT_EQ(published.record.cycles_published, 1u);
  EXPECT_EQ(published.record.last_outcome, 2u);
  EXPECT_EQ(published.record.state, kScheduled);
  EXPECT_EQ(published.record.delay_ms, 200u);
  ASSERT_EQ(published.record.has_attempt_revision, 1u);
  // Looks at the session itself rather than at the record: the published revision must have become
  // its base, with no commit left pending.
  auto entry = lookup_session(a).value();
  const auto base = run_in_slot(*entry, SlotWait::Refuse, [](runtime::SqliteSession& held) {
                      return held.status();
                    }).value();
  ASSERT_TRUE(base.base_revision.has_value());
  EXPECT_EQ(hex_of(published.record.attempt_revision), base.base_revision->text());
  EXPECT_EQ(base.pending_commits, 0u);

  // Nothing new: the remote is current and the session goes idle.
  const auto idle = drive(a, 200);
  EXPECT_EQ(idle.record.last_outcome, 1u);
  EXPECT_EQ(idle.record.state, kIdle);
  EXPECT_EQ(idle.record.delay_ms, 1000u);
  // A cycle that finds nothing to do still reports the revision it looked at, here the head this
  // session published itself.
  EXPECT_EQ(hex_of(idle.record.attempt_revision), base.base_revision->text());
}

TEST_F(AutoSync, ASecondSessionPullsWhatTheFirstPublished) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  // Uses up B's immediate first cycle while the bucket is empty. B is then idle with 1000 ms to
  // go, which is the time driven below.
  EXPECT_EQ(drive(b, 0).record.last_outcome, 1u);
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  execute(a, "INSERT INTO t VALUES (1, 'one')");
  const auto published = drive(a, 30);
  ASSERT_EQ(published.record.last_outcome, 2u) << published.error;

  const auto pulled = drive(b, 1000);
  ASSERT_EQ(pulled.record.last_outcome, 3u) << pulled.error;
  EXPECT_EQ(pulled.record.cycles_pulled, 1u);
  EXPECT_EQ(pulled.record.state, kScheduled);
  EXPECT_EQ(pulled.record.delay_ms, 200u);
  // Both records hold raw 32-byte digests, so equal bytes mean B pulled exactly the revision A
  // published.
  EXPECT_EQ(std::memcmp(pulled.record.attempt_revision, published.record.attempt_revision, 32), 0);
  ASSERT_GE(pulled.pull_details.size(), 4u + 16u);
  EXPECT_EQ(std::string(pulled.pull_details.begin(), pulled.pull_details.begin() + 4), "SVA1");
  EXPECT_EQ(pulled.record.replayed_count, 0u);
  // The tag plus two eight-byte counts of zero. B had no commits of its own, so nothing was
  // replayed or quarantined.
  EXPECT_EQ(pulled.pull_details.size(), 4u + 16u) << "two empty lists";
  const auto rows = execute(b, "SELECT v FROM t");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0].as_text(), "one");
}

// Both sessions commit on top of an empty remote. A publishes first, so B's commit no longer
// builds on the head and B's cycle ends in a conflict.
TEST_F(AutoSync, AConflictStopsCyclesUntilANewPolicy) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x)");
  execute(b, "CREATE TABLE u(y)");
  const auto won = drive(a, 30);
  ASSERT_EQ(won.record.last_outcome, 2u) << won.error;

  const auto lost = drive(b, 30);
  EXPECT_EQ(lost.record.last_outcome, 4u);
  EXPECT_EQ(lost.record.state, kConflict);
  EXPECT_EQ(lost.record.has_delay, 0u);
  EXPECT_EQ(lost.record.conflicts, 1u);
  ASSERT_EQ(lost.record.has_conflict_revision, 1u);
  // The conflict names A's published head, and the attempt revision is that same head rather than
  // anything of B's.
  EXPECT_EQ(std::memcmp(lost.record.conflict_revision, won.record.attempt_revision, 32), 0);
  EXPECT_EQ(std::memcmp(lost.record.attempt_revision, won.record.attempt_revision, 32), 0);
  EXPECT_FALSE(lost.conflict_reason.empty());
  // A conflict is not reported as an error: the code stays zero and the explanation arrives in
  // conflict_reason.
  EXPECT_EQ(lost.record.error_code, 0u);

  // Neither time nor commits start a cycle now.
  execute(b, "INSERT INTO u VALUES (1)");
  const auto still = drive(b, 1'000'000);
  // Compared with the count at the conflict, so a cycle that ran and ended in the same state would
  // still be noticed.
  EXPECT_EQ(still.record.cycles_started, lost.record.cycles_started);
  EXPECT_EQ(still.record.state, kConflict);

  // Setting a policy is what restarts the scheduler. It drops the conflict with its revision and
  // reason and makes a cycle due at once, without resolving the difference between B and the
  // remote.
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  Error error;
  ASSERT_EQ(tessoradb_runtime_session_set_sync_policy_v1(b, &policy, &error.record), 0);
  const auto reset = status(b);
  EXPECT_EQ(reset.record.state, kScheduled);
  EXPECT_EQ(reset.record.delay_ms, 0u);
  EXPECT_EQ(reset.record.has_conflict_revision, 0u);
  EXPECT_TRUE(reset.conflict_reason.empty());
}

// A host that completes an asynchronous sync settles the session whether or
// not it had anything to publish; cycles then run again by themselves.
TEST_F(AutoSync, ACompletedSyncWithNothingToPublishRestartsCycles) {
  const auto a = open_session("a");
  ASSERT_EQ(drive(a, 0).record.last_outcome, 1u);
  {
    // Plants the conflict directly in the scheduler, under the mutex that guards it, so the remote
    // has not really moved. The block ends here to give the lock back before the session is driven
    // again.
    auto entry = lookup_session(a).value();
    auto guard = entry->auto_sync_mutex.lock();
    entry->scheduler.observe_conflict(std::nullopt, "remote advanced");
  }
  // Confirms that the planted conflict holds cycles back, and keeps the cycle count that the last
  // check starts from.
  const auto stopped = drive(a, 1'000'000);
  ASSERT_EQ(stopped.record.state, kConflict);

  Error error;
  std::uint64_t operation = 0;
  // The operation goes through start, exchange, complete and release in this order. One outcome
  // record is passed to both the exchange and the completion.
  ASSERT_EQ(tessoradb_runtime_session_start_sync_v1(a, ~std::uint64_t{0}, &operation,
                                                    &error.record),
            0)
      << error.message();
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  ASSERT_EQ(tessoradb_runtime_sync_operation_exchange_v1(operation, exchange_, &record,
                                                         sizeof record, &error.record),
            0)
      << error.message();
  ASSERT_EQ(tessoradb_runtime_sync_operation_complete_v1(operation, &record, sizeof record,
                                                         &error.record),
            0)
      << error.message();
  EXPECT_EQ(record.kind, 0u) << "nothing was published";
  EXPECT_EQ(tessoradb_runtime_sync_operation_release_v1(operation, nullptr), 0);

  // Read without driving, so the cleared conflict and the zero delay come from the completed
  // operation and not from a new cycle.
  const auto settled = status(a);
  EXPECT_EQ(settled.record.state, kScheduled);
  EXPECT_EQ(settled.record.delay_ms, 0u);
  EXPECT_TRUE(settled.conflict_reason.empty());
  const auto resumed = drive(a, 0);
  // Exactly one more cycle than when stopped: the operation completed by the host is not counted
  // as a cycle.
  EXPECT_EQ(resumed.record.cycles_started, stopped.record.cycles_started + 1);
  EXPECT_EQ(resumed.record.last_outcome, 1u) << resumed.error;
}

TEST_F(AutoSync, AFrozenPrefixIsPreparedAgainAndLosesToTheRemoteHead) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x)");
  // A's head must be in the bucket before B prepares, since that head is what B's prefix loses to.
  ASSERT_EQ(drive(a, 30).record.last_outcome, 2u);
  execute(b, "CREATE TABLE u(y)");
  // B's commit is frozen by a stepwise prepare that is never published, so
  // the cycle has nothing new to prepare but a frozen prefix pending.
  std::uint64_t prepared = 0;
  Error error;
  ASSERT_EQ(tessoradb_runtime_session_prepare_sync_v1(b, ~std::uint64_t{0}, &prepared,
                                                      &error.record),
            0);
  // Without a prepared handle no prefix would be frozen, and the conflict below would show nothing
  // beyond the plain case.
  ASSERT_NE(prepared, 0u);
  const auto conflict = drive(b, 30);
  // The frozen prefix is prepared again and lost to A's head.
  EXPECT_EQ(conflict.record.last_outcome, 4u) << conflict.error;
  EXPECT_EQ(conflict.record.state, kConflict);
  // The handle stays open during the whole cycle and is released afterwards, so the cycle has to
  // prepare the prefix again while the earlier preparation is still held.
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, nullptr), 0);
}

TEST_F(AutoSync, AnOpenTransactionDefersTheCycle) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  std::uint64_t connection = 0;
  Error error;
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  ASSERT_EQ(
      tessoradb_runtime_session_connect_v1(a, &attachment, nullptr, &connection, &error.record), 0)
      << error.message();
  // Runs SQL on the extra connection rather than through execute, because the transaction has to
  // stay open there between calls. The rows are released unread.
  auto run = [&](const char* sql) {
    const auto text = view(sql);
    const auto none = view("");
    TessoraDbRuntimeBufferV1 rows{};
    Error failed;
    EXPECT_EQ(tessoradb_runtime_connection_execute_v1(connection, &text, &none, &rows,
                                                      &failed.record),
              0)
        << failed.message();
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
  };
  run("BEGIN");
  run("INSERT INTO t VALUES (1)");
  // The table is committed and waiting to be published, but the open BEGIN on the other connection
  // makes the cycle step aside.
  const auto deferred = drive(a, 30);
  EXPECT_EQ(deferred.record.last_outcome, 6u) << deferred.error;
  EXPECT_EQ(deferred.record.state, kScheduled);
  // A deferral plans another try 30 ms later and stays Scheduled. It is neither a backoff nor an
  // error, so code and text remain empty.
  EXPECT_EQ(deferred.record.delay_ms, 30u);
  EXPECT_EQ(deferred.record.error_code, 0u);
  EXPECT_TRUE(deferred.error.empty());
  run("COMMIT");
  // The 30 ms of the deferral have passed and the transaction is over, so the same session now
  // publishes.
  EXPECT_EQ(drive(a, 30).record.last_outcome, 2u);
  EXPECT_EQ(tessoradb_runtime_connection_close_v1(connection, nullptr), 0);
  EXPECT_EQ(tessoradb_runtime_connection_release_v1(connection, nullptr), 0);
}

TEST_F(AutoSync, RetryableFailuresBackOffAndASuccessClearsThem) {
  const auto a = open_session("a");
  // The host answers code 7 (unavailable) to the next three head reads.
  scripted_->fail_call(test::BucketOperation::HeadGet, 1, {ErrorKind::Unavailable, "host busy"});
  // Each call scripts one more failing head read, so three consecutive cycles fail and the fourth
  // gets a real answer.
  scripted_->fail_call(test::BucketOperation::HeadGet, 1, {ErrorKind::Unavailable, "host busy"});
  scripted_->fail_call(test::BucketOperation::HeadGet, 1, {ErrorKind::Unavailable, "host busy"});
  // The wait doubles with each failure in a row. The loop drives 0, 250 and 500 ms, each time
  // exactly the delay reported before, and the recovery follows after 1000.
  const std::uint64_t expected_delays[] = {250, 500, 1000};
  std::uint64_t elapsed = 0;
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    const auto failed = drive(a, elapsed);
    SCOPED_TRACE(attempt);
    EXPECT_EQ(failed.record.state, kBackoff);
    EXPECT_EQ(failed.record.last_outcome, 5u);
    // Both counters rise together here, but they differ later: the success after the loop sets
    // consecutive_retries back to zero.
    EXPECT_EQ(failed.record.consecutive_retries, attempt);
    EXPECT_EQ(failed.record.retryable_failures, attempt);
    EXPECT_EQ(failed.record.error_code, 7u);
    EXPECT_NE(failed.error.find("host busy"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.record.delay_ms, expected_delays[attempt - 1]);
    elapsed = failed.record.delay_ms;
  }
  const auto recovered = drive(a, elapsed);
  // The session has no commits and the bucket no head, so success means a cycle with nothing to
  // do. It also clears the error code and text.
  EXPECT_EQ(recovered.record.last_outcome, 1u) << recovered.error;
  EXPECT_EQ(recovered.record.consecutive_retries, 0u);
  EXPECT_EQ(recovered.record.error_code, 0u);
  EXPECT_TRUE(recovered.error.empty());
}

// History the bucket no longer retains while a follower resyncs: the cycle
// backs off with the history's code rather than failing, since the next
// stabilised history may serve it. The bucket answers the resync's first
// object read (the head is read before, in the cycle's own check) with that
// error, as a collection racing the resync makes it.
TEST_F(AutoSync, HistoryRetiredUnderAResyncBacksOffThenPulls) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  // A new session is due at once, and a commit does not push that back to the 30 ms debounce, so
  // no elapsed time is needed to publish.
  ASSERT_EQ(drive(a, 0).record.last_outcome, 2u);
  ASSERT_EQ(drive(b, 0).record.last_outcome, 3u) << "B rests on A's first publication";
  execute(a, "INSERT INTO t VALUES (1)");
  // Gives the remote a second revision that B lacks; without it B's next cycle would have nothing
  // to fetch.
  ASSERT_EQ(drive(a, 1000).record.last_outcome, 2u);

  const std::uint64_t expected_delays[] = {250, 500};
  // The first drive only has to pass B's current wait, and 1000 ms does. Later drives use the
  // reported backoff, 250 and then 500.
  std::uint64_t elapsed = 1000;
  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Scripted again in each round, as one failure serves one read. It fails an object read and
    // leaves the head read alone, so the cycle still learns that there is something newer to
    // fetch.
    scripted_->fail_call(test::BucketOperation::Get, 1,
                         {ErrorKind::HistoryRetired, "revision is outside retained history"});
    const auto retired = drive(b, elapsed);
    EXPECT_EQ(retired.record.state, kBackoff);
    EXPECT_EQ(retired.record.last_outcome, 5u);
    EXPECT_EQ(retired.record.error_code, 13u);
    EXPECT_EQ(retired.record.consecutive_retries, attempt);
    EXPECT_EQ(retired.record.retryable_failures, attempt);
    // The same error kind is a plain failure in the classification test above, so this zero shows
    // that the resync treats it apart.
    EXPECT_EQ(retired.record.failures, 0u);
    EXPECT_NE(retired.error.find("outside retained history"), std::string::npos) << retired.error;
    EXPECT_EQ(retired.record.delay_ms, expected_delays[attempt - 1]);
    elapsed = retired.record.delay_ms;
  }
  // B keeps the table from its first pull and has no row yet, so two broken resyncs left its
  // earlier state as it was.
  EXPECT_EQ(execute(b, "SELECT x FROM t").rows.size(), 0u) << "nothing half applied";

  const auto pulled = drive(b, elapsed);
  EXPECT_EQ(pulled.record.last_outcome, 3u) << pulled.error;
  EXPECT_EQ(pulled.record.consecutive_retries, 0u);
  EXPECT_EQ(pulled.record.error_code, 0u);
  EXPECT_EQ(execute(b, "SELECT x FROM t").rows.size(), 1u);
}

// Closing a session does not invalidate its handle. Driving it succeeds and reports the closed
// state with no cycle, while changing its policy is refused with code 18.
TEST_F(AutoSync, AClosedSessionStillAnswersUntilReleased) {
  const auto a = open_session("a");
  ASSERT_TRUE(close_session(a).has_value());
  const auto closed = drive(a, 0);
  EXPECT_EQ(closed.record.state, kClosed);
  EXPECT_EQ(closed.record.has_delay, 0u);
  EXPECT_EQ(closed.record.cycles_started, 0u);
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  Error error;
  EXPECT_EQ(tessoradb_runtime_session_set_sync_policy_v1(a, &policy, &error.record), 18);
  EXPECT_EQ(error.message(), "session handle is closed");
}

TEST_F(AutoSync, PolicyAndOutputMisuse) {
  const auto a = open_session("a");
  // Starts from an initialised policy and changes only what the row is about, so each refusal can
  // be traced to that change.
  auto policy_with = [](auto change) {
    TessoraDbRuntimeSyncPolicyV1 policy;
    tessoradb_runtime_sync_policy_init_v1(&policy);
    change(policy);
    return policy;
  };
  using Policy = TessoraDbRuntimeSyncPolicyV1;
  struct Row {
    Policy policy;
    std::string message;
  };
  // The bounds are probed just outside, with 0 and with 86400001. Modes 0 and 3 lie on either side
  // of the two known ones.
  const Row rows[] = {
      {policy_with([](Policy& p) { p.size = 48; }), "sync policy has the wrong structure size"},
      {policy_with([](Policy& p) { p.version = 2; }), "sync policy has an unsupported ABI version"},
      {policy_with([](Policy& p) { p.reserved = 1; }), "sync policy reserved field must be zero"},
      {policy_with([](Policy& p) { p.mode = 0; }), "sync policy mode is unknown"},
      {policy_with([](Policy& p) { p.mode = 3; }), "sync policy mode is unknown"},
      {policy_with([](Policy& p) { p.outbound_debounce_ms = 0; }),
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {policy_with([](Policy& p) { p.retry_max_ms = 86'400'001; }),
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {policy_with([](Policy& p) {
         // Both values are within their own range, so what is refused is their relation: an idle
         // interval of 100 below an active one of 200.
         p.idle_pull_interval_ms = 100;
         p.active_pull_interval_ms = 200;
       }),
       "sync idle pull interval must be at least the active pull interval"},
      {policy_with([](Policy& p) {
         // Again each value is valid alone; the maximum of 400 is below the initial 500.
         p.retry_initial_ms = 500;
         p.retry_max_ms = 400;
       }),
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const auto& row : rows) {
    Error error;
    // The record is checked before the handle: an invalid handle is not named.
    EXPECT_EQ(tessoradb_runtime_session_set_sync_policy_v1(0, &row.policy, &error.record), 18);
    EXPECT_EQ(error.message(), row.message);
  }
  Error null_policy;
  EXPECT_EQ(tessoradb_runtime_session_set_sync_policy_v1(a, nullptr, &null_policy.record), 18);
  EXPECT_EQ(null_policy.message(), "sync policy is null");

  // A wrong size leaves the delay where it was.
  TessoraDbRuntimeAutoSyncStatusV1 record;
  tessoradb_runtime_auto_sync_status_init_v1(&record);
  Error sized;
  execute(a, "CREATE TABLE t(x)");
  // The first cycle is due at once even though a table was just created, so it is out of the way
  // before the next insert starts a debounce.
  ASSERT_EQ(drive(a, 0).record.cycles_started, 1u);
  execute(a, "INSERT INTO t VALUES (1)");
  // One byte short of the 304 that the next call passes. The size has to match exactly, and the
  // refusal names the output structure.
  EXPECT_EQ(tessoradb_runtime_session_drive_auto_sync_v1(a, 10, &record, 303, &sized.record), 18);
  EXPECT_EQ(sized.message(), "automatic-sync status output has the wrong structure size");
  Error null_output;
  EXPECT_EQ(tessoradb_runtime_session_auto_sync_status_v1(a, nullptr, 304, &null_output.record),
            18);
  EXPECT_EQ(null_output.message(), "automatic-sync status output is null");

  // A manual policy: Manual, nothing due; a lease does not matter.
  auto lease = lease_session(a);
  ASSERT_TRUE(lease.has_value());
  // Mode 2 is the manual policy. The lease taken above is still held while it is set, and the call
  // must succeed all the same.
  const auto manual = policy_with([](Policy& p) { p.mode = 2; });
  Error set;
  EXPECT_EQ(tessoradb_runtime_session_set_sync_policy_v1(a, &manual, &set.record), 0)
      << set.message();
  const auto now = status(a);
  EXPECT_EQ(now.record.mode, 2u);
  // Manual is a state of its own and has no delay, so the insert made above does not get a cycle
  // planned.
  EXPECT_EQ(now.record.state, 1u);
  EXPECT_EQ(now.record.has_delay, 0u);
}

TEST_F(AutoSync, ALeasedSessionDefersTheCycle) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  auto lease = lease_session(a);
  ASSERT_TRUE(lease.has_value());
  Status deferred;
  // The lease is held by the test's thread, so the drive runs on another one. Joining before the
  // checks ensures that deferred has been written completely.
  std::thread([&] { deferred = drive(a, 30); }).join();
  EXPECT_EQ(deferred.record.last_outcome, 6u) << deferred.error;
  EXPECT_EQ(deferred.record.state, kScheduled);
}

// A cycle's local step holds the session's database owner (a slow store
// write and flush does) with its bracket up: a read on an extra connection
// of the session is admitted and answered meanwhile, and the cycle then
// publishes as it would have.
TEST_F(AutoSync, ConnectionReadsCompleteWhileACycleStepIsHeld) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  execute(a, "INSERT INTO t VALUES (1)");
  // The extra connection is opened and used once before anything is held, so the later read
  // measures waiting for the cycle and not the cost of connecting.
  const auto reader = connect_session(a, ConnectionSettings{}).value();
  const auto sql = view("SELECT count(*) FROM t");
  const auto none = view("");
  auto read = [&] {
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    const int32_t code =
        tessoradb_runtime_connection_execute_v1(reader, &sql, &none, &rows, &error.record);
    EXPECT_EQ(code, 0) << error.message();
    return code == 0 ? export_calls::take_rows(rows) : runtime::SqliteRows{};
  };
  ASSERT_EQ(read().rows.size(), 1u);

  // Holds the owner before the cycle starts, so the cycle's step must queue behind it.
  held_steps::BusyDatabaseOwner busy(a);
  Status published;
  std::thread cycle([&] { published = drive(a, 30); });
  // The read may start only after this wait. Started earlier, it could finish before the cycle
  // holds anything and the test would prove nothing.
  busy.wait_for_barrier();
  auto answered = std::async(std::launch::async, read);
  // The wait is bounded and its result kept before the release below. A read blocked by the cycle
  // then shows up as a failed check instead of a hang, since the release lets both go on.
  const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the read waited for the cycle's step";
  busy.release();
  cycle.join();
  const runtime::SqliteRows rows = answered.get();
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(published.record.cycles_published, 1u) << published.error;

  // Closed and released here, before TearDown closes the session that the connection belongs to.
  ASSERT_TRUE(close_connection(reader));
  ASSERT_TRUE(release_connection(reader));
}

// The host asks for the branch's status while the session's database owner
// is held up (a store compaction holds it as long): the status waits for
// the owner, but a read on an extra connection of the session is answered
// meanwhile.
TEST_F(AutoSync, ConnectionReadsCompleteWhileABranchStatusWaitsForTheDatabaseOwner) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto other = connect_session(a, ConnectionSettings{}).value();
  auto call = [&](const std::string& text) {
    const auto sql = view(text);
    const auto none = view("");
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    const int32_t code =
        tessoradb_runtime_connection_execute_v1(other, &sql, &none, &rows, &error.record);
    EXPECT_EQ(code, 0) << text << ": " << error.message();
    return code == 0 ? export_calls::take_rows(rows) : runtime::SqliteRows{};
  };
  ASSERT_EQ(call("SELECT count(*) FROM t").rows.size(), 1u);
  auto branch_status = [&] {
    TessoraDbRuntimeBranchStatusV1 record;
    tessoradb_runtime_branch_status_init_v1(&record);
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_branch_status_v1(a, &record, sizeof record, &error.record),
              0)
        << error.message();
    return record.pending_commit_count;
  };
  // Taken while the owner is free, as the value the delayed status has to return in the end.
  const std::uint64_t pending = branch_status();

  held_steps::BusyDatabaseOwner busy(a);
  auto status = std::async(std::launch::async, branch_status);
  // Still not ready after 50 ms, which shows that the status is waiting for the owner when the
  // read below is started.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  auto read = std::async(std::launch::async, [&] { return call("SELECT count(*) FROM t"); });
  // The owner is not released until this has been decided, so an answer in time was given while
  // the status was still waiting.
  const bool in_time = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the read waited for the status";
  busy.release();
  // The delayed status gives the same pending count as before: waiting changed its timing, not its
  // result.
  EXPECT_EQ(status.get(), pending);
  const runtime::SqliteRows rows = read.get();
  ASSERT_EQ(rows.rows.size(), 1u);

  ASSERT_TRUE(close_connection(other));
  ASSERT_TRUE(release_connection(other));
}

// What the hook below holds the database owner with, for the test after it.
struct OwnerHeldAtStatus {
  std::uint64_t session = 0;
  // Optional because the hook creates it on the cycle's thread and the test ends the hold later by
  // resetting it.
  std::optional<held_steps::BusyDatabaseOwner> busy;
  // Lets the test see when the status read is waiting at the owner. It stays null if the hook
  // could not reach the session.
  std::shared_ptr<runtime::OwnerQueue> queue;
  // Tells the test that the hook has finished with the fields above. They are written before the
  // count down and read after the wait, which orders the two threads.
  std::latch held{1};
};
// The hook is a plain function without arguments, so it finds its data through this pointer, which
// is set while the one test that uses it runs.
OwnerHeldAtStatus* owner_held_at_status = nullptr;

// On the cycle's thread, before its first status read: holds the session's
// database owner up, as a compaction does, and lets the test go on.
void hold_owner_at_first_status() {
  // Removes itself first, so a later status read does not enter the hook again and try to hold the
  // owner twice.
  testing_hooks::before_cycle_branch_status.store(nullptr, std::memory_order_release);
  OwnerHeldAtStatus& hold = *owner_held_at_status;
  auto entry = lookup_session(hold.session);
  EXPECT_TRUE(entry.has_value());
  if (entry) {
    auto queue = run_in_slot(**entry, SlotWait::Refuse, [](runtime::SqliteSession& held) {
      return runtime::Result<std::shared_ptr<runtime::OwnerQueue>>(held.branch_client().queue());
    });
    EXPECT_TRUE(queue.has_value());
    if (queue) {
      hold.queue = *queue;
      // The owner is held from here until the test resets busy, so the status read that follows
      // this hook has to wait.
      hold.busy.emplace(hold.session);
    }
  }
  // Reached on the failing paths as well; otherwise the test would wait on the latch forever.
  hold.held.count_down();
}

// A cycle reads the branch's status, which waits for the session's database
// owner while it is held up: a call on the session's primary connection is
// admitted meanwhile (every commit and read there is admitted so), and the
// cycle then ends as it would have.
TEST_F(AutoSync, APrimaryConnectionCallIsAdmittedWhileTheCycleReadsTheStatus) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  OwnerHeldAtStatus hold;
  hold.session = a;
  owner_held_at_status = &hold;
  // Installed last: the session and the global pointer are in place before the release store lets
  // the cycle's thread see the hook.
  testing_hooks::before_cycle_branch_status.store(&hold_owner_at_first_status,
                                                  std::memory_order_release);
  Status published;
  std::thread cycle([&] { published = drive(a, 30); });
  hold.held.wait();
  // The status read has reached the owner and waits for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The latch shows that the owner is held, not that the status read has arrived, so the queue is
  // polled for a waiting job. The loop ends after 30 seconds, or at once without a queue, and the
  // check below reports either case.
  while (hold.queue && !hold.queue->client_job_waiting() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(hold.queue && hold.queue->client_job_waiting());

  // Returns an empty string on admission and the error text otherwise, so the comparison at the
  // end prints the reason for a refusal. The admitted call is given up when the lambda returns.
  auto admitted = std::async(std::launch::async, [&] {
    auto call = admit_primary_call(a);
    return call.has_value() ? std::string() : call.error().message();
  });
  const bool in_time = admitted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the call waited for the cycle's status read";
  // Must come before the join, because the cycle cannot finish while its status read waits for the
  // owner.
  hold.busy.reset();
  cycle.join();
  EXPECT_EQ(admitted.get(), "");
  EXPECT_EQ(published.record.cycles_published, 1u) << published.error;
  // The hold is a local of this test, so neither the hook nor the pointer to it may outlast the
  // test.
  testing_hooks::before_cycle_branch_status.store(nullptr, std::memory_order_release);
  owner_held_at_status = nullptr;
}

}  // namespace auto_sync_test
}  // namespace tessoradb::interface
