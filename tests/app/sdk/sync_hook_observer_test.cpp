/*
 * Checks the step from the runtime's synchronization status to the result an application hook
 * receives. The first tests feed hand-built statuses to sync_result_of and compare the outcome,
 * its lists and its revision, or the translated error. The last two go through runtime_observer,
 * which wraps the hook from the open options in a callable that converts a status and passes a
 * result on only if there is one.
 */
#include "app/sdk/sync_hook_observer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace tessoradb::app {
namespace {

using integrator::LastSyncOutcome;
using integrator::SyncStatus;

// Fills the whole revision with one byte, so different arguments give unequal revisions and a
// mixed-up field shows in a comparison.
Revision revision_of(std::uint8_t byte) {
  Revision revision{};
  revision.fill(byte);
  return revision;
}

// The other fields keep their defaults, so a test adds just what the outcome under test should
// pick up.
SyncStatus status_with(LastSyncOutcome outcome) {
  SyncStatus status;
  status.last_outcome = outcome;
  return status;
}

TEST(SyncHookObserver, EachFinishedCycleBecomesOneResult) {
  SyncStatus current = status_with(LastSyncOutcome::Current);
  // A current database may have no revision, and the result then carries none. Published and
  // Pulled treat the same gap as a failure.
  EXPECT_EQ(sync_result_of(current), (SyncResult{SyncResult::UpToDate{}}));
  current.last_outcome_revision = revision_of(1);
  EXPECT_EQ(sync_result_of(current), (SyncResult{SyncResult::UpToDate{revision_of(1)}}));

  SyncStatus published = status_with(LastSyncOutcome::Published);
  published.last_outcome_revision = revision_of(2);
  EXPECT_EQ(sync_result_of(published), (SyncResult{SyncResult::Published{revision_of(2)}}));

  SyncStatus pulled = status_with(LastSyncOutcome::Pulled);
  pulled.last_outcome_revision = revision_of(3);
  // The lists differ in length and content, so swapping them on the way to the result would be
  // noticed.
  pulled.pulled_first_ids = {"t1", "t2"};
  pulled.pulled_second_ids = {"t3"};
  EXPECT_EQ(sync_result_of(pulled),
            (SyncResult{SyncResult::Pulled{{"t1", "t2"}, {"t3"}, revision_of(3)}}));

  SyncStatus conflict = status_with(LastSyncOutcome::Conflict);
  // A conflict without details is still reported, with an empty reason and no revision.
  EXPECT_EQ(sync_result_of(conflict), (SyncResult{SyncResult::Conflict{"", std::nullopt}}));
  conflict.conflict_reason = "head moved";
  conflict.conflict_revision = revision_of(4);
  EXPECT_EQ(sync_result_of(conflict),
            (SyncResult{SyncResult::Conflict{"head moved", revision_of(4)}}));

  // Neither status stands for a finished cycle, so there is no result at all rather than an empty
  // one.
  EXPECT_FALSE(sync_result_of(status_with(LastSyncOutcome::None)));
  EXPECT_FALSE(sync_result_of(status_with(LastSyncOutcome::Deferred)));
}

// The first row says the database is locked but becomes sqlite_error, which shows that the message
// text does not influence the code. A missing code, an unknown one and the largest 32-bit value
// all end as internal_failure.
TEST(SyncHookObserver, FailuresAreTranslatedByTheirCodeAlone) {
  const struct {
    std::optional<std::uint32_t> code;
    std::optional<std::string> message;
    std::string_view app_code;
  } rows[] = {
      {20, "database is locked", "sqlite_error"},
      {7, "bucket unreachable", "temporarily_unavailable"},
      {std::nullopt, std::nullopt, "internal_failure"},
      {99, "odd", "internal_failure"},
      {0xFFFFFFFFu, "odd", "internal_failure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.app_code);
    SyncStatus failed = status_with(LastSyncOutcome::Failed);
    failed.last_error_code = row.code;
    failed.last_error_message = row.message;
    const auto result = sync_result_of(failed);
    ASSERT_TRUE(result);
    const auto* failure = std::get_if<SyncResult::Failed>(&result->outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.code, row.app_code);
    // A missing message becomes empty text, not a made-up one.
    EXPECT_EQ(failure->error.message, row.message.value_or(""));
  }
}

TEST(SyncHookObserver, PublicationOrPullWithoutItsRevisionIsAFailure) {
  for (const bool pulled : {false, true}) {
    SCOPED_TRACE(pulled);
    const auto result =
        sync_result_of(status_with(pulled ? LastSyncOutcome::Pulled : LastSyncOutcome::Published));
    ASSERT_TRUE(result);
    const auto* failure = std::get_if<SyncResult::Failed>(&result->outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.code, "invalid_state");
    EXPECT_EQ(failure->error.message, pulled ? "pulled synchronization omitted its revision"
                                             : "published synchronization omitted its revision");
    EXPECT_EQ(failure->error.hint, "Report this runtime failure.");
  }
}

TEST(SyncHookObserver, OnlyADatabaseWithARemoteAndAHookObserves) {
  std::vector<SyncResult> heard;
  OpenOptions options;
  // A remote without a hook gives no observer; the check after the hook is set covers the opposite
  // case, a hook without a remote.
  EXPECT_FALSE(runtime_observer(options, true));
  options.on_sync = std::make_shared<SyncHook>([&](const SyncResult& r) { heard.push_back(r); });
  EXPECT_FALSE(runtime_observer(options, false));

  const auto observer = runtime_observer(options, true);
  ASSERT_TRUE(observer);
  (*observer)(status_with(LastSyncOutcome::None));
  (*observer)(status_with(LastSyncOutcome::Deferred));
  // Unfinished statuses must not reach the hook, so the single entry compared afterwards can come
  // only from the Current status.
  EXPECT_TRUE(heard.empty());
  (*observer)(status_with(LastSyncOutcome::Current));
  EXPECT_EQ(heard, std::vector{SyncResult{SyncResult::UpToDate{}}});
}

TEST(SyncHookObserver, AThrowingHookDoesNotReachTheDriver) {
  OpenOptions options;
  options.on_sync = std::make_shared<SyncHook>(
      [](const SyncResult&) { throw std::runtime_error("application failure"); });
  const auto observer = runtime_observer(options, true);
  ASSERT_TRUE(observer);
  // The exception has to stop inside the observer, because the caller that reports the status did
  // not write the hook and cannot be expected to handle what it throws.
  EXPECT_NO_THROW((*observer)(status_with(LastSyncOutcome::Current)));
}

}  // namespace
}  // namespace tessoradb::app
