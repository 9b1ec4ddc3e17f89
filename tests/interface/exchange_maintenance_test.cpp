// Collecting a bucket's garbage on demand and running the collection an
// exchange's retention policy scheduled, through the exports, over a bucket
// directory that one session publishes to.
#include <cstring>

#include "interface/auto_sync/outcome.hpp"
#include "interface/sync_steps_fixture.hpp"

namespace tessoradb::interface {
namespace sync_steps_test {

// The record as the init call leaves it. It serves both as output for the exports and as the
// expected content after a refusal or when no collection was scheduled.
TessoraDbRuntimeCollectionReportV1 empty_report() {
  TessoraDbRuntimeCollectionReportV1 report;
  tessoradb_runtime_collection_report_init_v1(&report);
  return report;
}

// Compares whole records, so a byte that a call failed to write counts as a difference. That is
// what makes the 0xAB fills below useful.
bool same_bytes(const TessoraDbRuntimeCollectionReportV1& a,
                const TessoraDbRuntimeCollectionReportV1& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Adds to the fixture the steps for publishing, collecting and reading status. Publishing and
// status take the exchange as an argument, while `collect` works on the fixture's own `exchange_`.
// Failures in these helpers are recorded without ending the test.
class ExchangeMaintenance : public SyncSteps {
 protected:
  // Another exchange over the fixture's bucket directory.
  std::uint64_t open_exchange(std::uint64_t target, std::uint64_t high_watermark) {
    // Zero for both values opens an exchange without a retention policy. Otherwise both must be
    // positive and the watermark above the target, as with 1 and 2.
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    options.retention_target = target;
    options.retention_high_watermark = high_watermark;
    const std::string root = (scratch_ / "bucket").string();
    TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
    std::uint64_t handle = 0;
    EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, &error_), 0)
        << message_of(error_);
    return handle;
  }

  // One commit of `session` published through `exchange` and applied; the
  // head epoch it was published under.
  std::uint64_t publish_one(std::uint64_t session, std::uint64_t exchange) {
    // Needs a table `t` with a column `v` in the session. Each call adds one row, so the row count
    // equals the number of calls.
    execute(session, "INSERT INTO t(v) VALUES ('row')");
    const auto prepared = prepare(session);
    TessoraDbRuntimeSyncOutcomeV1 outcome;
    tessoradb_runtime_sync_outcome_init_v1(&outcome);
    EXPECT_EQ(tessoradb_runtime_exchange_execute_v1(exchange, prepared, &outcome, sizeof(outcome),
                                                    &error_),
              0)
        << message_of(error_);
    EXPECT_EQ(outcome.kind, 1u);
    std::uint32_t applied = 0;
    // Applying uses the outcome's handle, so it has to happen before that handle is released. The
    // prepared handle is separate and is released on its own.
    EXPECT_EQ(tessoradb_runtime_session_apply_sync_v1(session, outcome.outcome, &applied, &error_),
              0)
        << message_of(error_);
    EXPECT_EQ(tessoradb_runtime_outcome_release_v1(outcome.outcome, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, nullptr), 0);
    // Read from the local record, which stays valid after the outcome handle is released.
    return outcome.head_epoch;
  }

  // Runs a collection that must succeed. `keep_last` has to be positive and `recover` 0 or 1;
  // refusals are tested by calling the export directly.
  TessoraDbRuntimeCollectionReportV1 collect(std::uint64_t keep_last, std::uint32_t recover) {
    auto report = empty_report();
    EXPECT_EQ(tessoradb_runtime_exchange_collect_v1(exchange_, keep_last, recover, &report,
                                                    sizeof(report), &error_),
              0)
        << message_of(error_);
    return report;
  }

  TessoraDbRuntimeExchangeStatusV1 status_of(std::uint64_t exchange) {
    TessoraDbRuntimeExchangeStatusV1 status;
    tessoradb_runtime_exchange_status_init_v1(&status);
    EXPECT_EQ(tessoradb_runtime_exchange_status_v1(exchange, &status, sizeof(status), &error_), 0)
        << message_of(error_);
    return status;
  }

  void close_and_release(std::uint64_t exchange) {
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange, nullptr), 0);
  }
};

TEST_F(ExchangeMaintenance, RefusalsComeInOrderAndLeaveAnEmptyReport) {
  auto report = empty_report();
  // Several arguments are wrong at once: null output, size 111, `keep_last` 0 and recover 2. The
  // message shows which check comes first, and the next call, with only the output supplied, shows
  // that the size is second.
  expect_misuse(tessoradb_runtime_exchange_collect_v1(exchange_, 0, 2, nullptr, 111, &error_),
                "collection report output is null");
  expect_misuse(tessoradb_runtime_exchange_collect_v1(exchange_, 0, 2, &report, 111, &error_),
                "collection report output has the wrong structure size");
  expect_misuse(tessoradb_runtime_exchange_maintain_report_v1(exchange_, &report, 113, &error_),
                "collection report output has the wrong structure size");
  struct Row {
    const char* name;
    std::uint64_t exchange, keep_last;
    std::uint32_t recover;
    const char* text;
  };
  const Row rows[] = {
      {"keep_last 0 wins over recover 2", exchange_, 0, 2, "keep_last must be positive"},
      {"recover 2", exchange_, 1, 2, "recover_abandoned must be zero or one"},
      {"an exchange of no kind", 0, 1, 0, "exchange handle must be nonzero"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Refilled for every row. Otherwise the empty report left by one refusal would let the next
    // pass without writing anything.
    std::memset(&report, 0xAB, sizeof(report));
    expect_misuse(tessoradb_runtime_exchange_collect_v1(row.exchange, row.keep_last, row.recover,
                                                        &report, sizeof(report), &error_),
                  row.text);
    EXPECT_TRUE(same_bytes(report, empty_report()));
  }

  // A second exchange is closed for this, so the fixture's own stays open.
  const auto closed = open_exchange(0, 0);
  ASSERT_EQ(tessoradb_runtime_exchange_close_v1(closed, nullptr), 0);
  expect_misuse(
      tessoradb_runtime_exchange_collect_v1(closed, 1, 0, &report, sizeof(report), &error_),
      "exchange handle is closed");
  expect_misuse(tessoradb_runtime_exchange_maintain_v1(closed, &error_),
                "exchange handle is closed");
  EXPECT_EQ(tessoradb_runtime_exchange_release_v1(closed, nullptr), 0);
}

// Separates two results that are easy to confuse. Collecting an empty bucket is a collection that
// ran, with `available` 1, while maintenance with nothing scheduled reports no collection at all.
TEST_F(ExchangeMaintenance, AnEmptyBucketAndAnExchangeWithoutRetention) {
  // Nothing to collect: available and nothing else.
  auto expected = empty_report();
  expected.available = 1;
  EXPECT_TRUE(same_bytes(collect(1, 0), expected));
  // No policy, so nothing is ever scheduled.
  std::memset(&expected, 0xAB, sizeof(expected));
  // The earlier expectation is reused as the output. It was filled with 0xAB, so matching an empty
  // report means the call wrote the whole record.
  ASSERT_EQ(tessoradb_runtime_exchange_maintain_report_v1(exchange_, &expected, sizeof(expected),
                                                          &error_),
            0)
      << message_of(error_);
  EXPECT_TRUE(same_bytes(expected, empty_report()));
  EXPECT_EQ(tessoradb_runtime_exchange_maintain_v1(exchange_, &error_), 0);
}

// Publishes three times, then collects twice with the same `keep_last`. Only `recover` differs, so
// it accounts for the first call deferring and the second deleting.
TEST_F(ExchangeMaintenance, CollectingKeepsTheNewestRevisionsAndRecoveryLeavesAnOpenHeadAlone) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  std::uint64_t epoch = 0;
  // Keeps the epoch of the last publication, which the report's `head_epoch` must match.
  for (int i = 0; i < 3; ++i) epoch = publish_one(a, exchange_);

  // Nothing to recover on an open head: deferred, the floor unchanged.
  const auto recovered = collect(1, 1);
  EXPECT_EQ(recovered.available, 1u);
  EXPECT_EQ(recovered.deferred, 1u);
  EXPECT_EQ(recovered.floor_before_present, recovered.floor_after_present);
  EXPECT_EQ(std::memcmp(recovered.floor_before, recovered.floor_after, 32), 0);
  EXPECT_EQ(recovered.head_epoch, epoch);
  EXPECT_EQ(recovered.retained_objects, 0u);
  EXPECT_EQ(recovered.deleted_objects, 0u);

  const auto collected = collect(1, 0);
  EXPECT_EQ(collected.available, 1u);
  EXPECT_EQ(collected.deferred, 0u);
  EXPECT_EQ(collected.floor_after_present, 1u);
  // With three publications and only one revision to keep, there must be objects to delete as well
  // as objects to retain.
  EXPECT_GT(collected.deleted_objects, 0u);
  EXPECT_GT(collected.retained_objects, 0u);
  // The exchange keeps it as its last collection.
  const auto status = status_of(exchange_);
  // Skips the first 8 bytes and compares the rest. This relies on `available` sitting at offset 8
  // of the report and on the status holding the same layout from there on.
  EXPECT_EQ(
      std::memcmp(&status.last_collection.available, &collected.available, sizeof(collected) - 8),
      0);
  // The session still reads and publishes on top of what was kept.
  publish_one(a, exchange_);
  // Three rows from the loop and one published after the collection make 4: collecting removed
  // objects from the bucket, not rows from the session.
  EXPECT_EQ(query(a, "SELECT x FROM t").rows.size(), 4u);
}

TEST_F(ExchangeMaintenance, MaintenanceRunsTheScheduledCollectionOnce) {
  // The smallest pair of values allowed for a policy, so a few publications are enough to get a
  // collection scheduled.
  const auto retaining = open_exchange(1, 2);
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  // Stops at the first publication that leaves maintenance pending, so the test does not fix which
  // one it is. The assertion after the loop fails if four were not enough.
  for (int i = 0; i < 4 && status_of(retaining).pending_maintenance == 0; ++i) {
    publish_one(a, retaining);
  }
  ASSERT_EQ(status_of(retaining).pending_maintenance, 1u);

  auto report = empty_report();
  ASSERT_EQ(tessoradb_runtime_exchange_maintain_report_v1(retaining, &report, sizeof(report),
                                                          &error_),
            0)
      << message_of(error_);
  EXPECT_EQ(report.available, 1u);
  EXPECT_EQ(report.deferred, 0u);
  EXPECT_EQ(status_of(retaining).pending_maintenance, 0u);
  // The record still holds `available` 1 from the first run, so reading 0 afterwards shows that
  // the second call overwrote it.
  ASSERT_EQ(tessoradb_runtime_exchange_maintain_report_v1(retaining, &report, sizeof(report),
                                                          &error_),
            0);
  EXPECT_EQ(report.available, 0u);  // nothing scheduled any more
  close_and_release(retaining);
}

// Needs no bucket or session, because the outcome is built from a digest alone.
TEST(AutoSyncOutcome, APendingConflictNamesTheRemoteHeadAndPullsNothing) {
  const auto head = runtime::Digest::of(std::string_view("head"));
  const auto outcome = pending_conflict(head);
  EXPECT_TRUE(outcome.replayed.empty());
  EXPECT_TRUE(outcome.quarantined.empty());
  EXPECT_EQ(outcome.revision, head);
  const auto* conflict = std::get_if<runtime::auto_sync::Conflict>(&outcome.completion);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->reason, "remote advanced while local changes were pending");
  // The head appears twice in the outcome: as a digest in `revision` and as text in the conflict.
  // Both must name the same head, and the 64 characters checked next show that the text is not
  // shortened.
  EXPECT_EQ(conflict->remote_revision, head.text());
  EXPECT_EQ(conflict->remote_revision->size(), 64u);
}

}  // namespace sync_steps_test
}  // namespace tessoradb::interface
