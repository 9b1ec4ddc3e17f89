// Stepwise synchronisation through the client against the real runtime:
// two sessions over one bucket directory, one publishing first, the other
// meeting the conflict and rebasing or resyncing onto it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/integrator/exchange.hpp"
#include "app/integrator/publish_pending.hpp"
#include "app/integrator/rebase_details.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/session.hpp"
#include "app/integrator/sync_objects.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator {
namespace session_sync_test {

using test_publication::publish_pending;

// Gives each test two sessions with their own roots and client names, both meant to sync through
// one exchange over the same bucket. Whichever publishes first moves the bucket on, and the other
// then holds commits built on an older base.
class SessionSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{});
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_.emplace(std::move(*opened));
    first_ = open("first");
    second_ = open("second");
  }

  void TearDown() override {
    // open() returns null after a failure, so a session that never opened is skipped. The sessions
    // are closed before the exchange.
    for (auto* session : {&first_, &second_}) {
      if (*session) {
        EXPECT_TRUE((*session)->close());
      }
    }
    EXPECT_TRUE(exchange_->close());
  }

  std::unique_ptr<Session> open(const std::string& name) {
    SessionOptions options;
    // Manual mode leaves publishing to the explicit calls in the tests, which the order of winner
    // and loser depends on.
    options.sync_policy.mode = SyncMode::Manual;
    auto session = Session::open(scratch_ / name, "client-" + name, options);
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded here and the caller gets null.
    EXPECT_TRUE(session) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }

  static void run(Session& session, const std::string& sql) {
    auto done = session.execute(sql, Bindings{});
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Local commits not yet published; a fresh database's first connection
  // commits one of its own besides the statements run here.
  static std::uint64_t pending_of(Session& session) {
    auto status = session.branch_status();
    EXPECT_TRUE(status) << status.error().message;
    return status ? status->pending_commit_count : 0;
  }

  // An empty result means either no base revision or a failed status call; the second also fails
  // the test through the EXPECT.
  static std::optional<Digest> base_of(Session& session) {
    auto status = session.branch_status();
    EXPECT_TRUE(status) << status.error().message;
    return status ? status->base_revision : std::nullopt;
  }

  // The first session publishes its table, so the second one loses.
  void publish_first() {
    run(*first_, "CREATE TABLE t(v INTEGER)");
    run(*first_, "INSERT INTO t VALUES (1)");
    // Read before publishing, because a successful publication brings the count down to 0.
    const std::uint64_t pending = pending_of(*first_);
    auto published = publish_pending(*first_, *exchange_);
    ASSERT_TRUE(published) << published.error().message;
    // The result has two layers: an error, or an optional that is empty when there was nothing to
    // publish. Only then does the published flag tell a publication from a conflict.
    ASSERT_TRUE(*published);
    EXPECT_TRUE((*published)->published);
    EXPECT_EQ((*published)->transaction_count, pending);
    EXPECT_EQ(pending_of(*first_), 0u);
    EXPECT_EQ(base_of(*first_), (*published)->revision);
  }

  // Members are destroyed in reverse order, so declaring the directory first makes it outlive the
  // sessions and the exchange that work in it.
  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
  std::unique_ptr<Session> first_;
  std::unique_ptr<Session> second_;
};

// No statement has run, so there is nothing to prepare: both calls succeed and hand back an empty
// optional, which is not an error.
TEST_F(SessionSync, NothingPendingOnAnEmptyBucketIsCurrent) {
  auto prepared = first_->prepare_sync(std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_FALSE(*prepared);
  auto synced = publish_pending(*first_, *exchange_);
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_FALSE(*synced);
}

// The loser keeps its prepared sync, rebases with it and the conflict, and
// every count of the result equals its decoded list.
TEST_F(SessionSync, ALostPublicationIsRebasedOntoTheWinner) {
  publish_first();
  run(*second_, "CREATE TABLE u(w INTEGER)");
  run(*second_, "INSERT INTO u VALUES (2)");
  const std::uint64_t pending = pending_of(*second_);
  auto prepared = second_->prepare_sync(std::nullopt);
  ASSERT_TRUE(prepared && *prepared);
  auto conflict = exchange_->exchange_with_uploads(**prepared, std::nullopt);
  ASSERT_TRUE(conflict) << conflict.error().message;
  // Losing is an ordinary outcome and not an error: the call succeeds and only the published flag
  // is false.
  ASSERT_FALSE(conflict->published);
  EXPECT_EQ(conflict->kind, 2u);
  EXPECT_FALSE(conflict->reason.empty());

  // A conflict cannot be applied; it stays usable for the rebase.
  auto refused = second_->apply_sync(*conflict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a conflict outcome cannot be applied");

  auto rebased = second_->rebase(**prepared, *conflict, *exchange_);
  ASSERT_TRUE(rebased) << rebased.error().message;
  // Each commit that was pending was replayed, so nothing may be quarantined or missing from the
  // second list.
  EXPECT_EQ(rebased->second_transaction_ids.size(), pending);
  EXPECT_TRUE(rebased->first_transaction_ids.empty());
  EXPECT_TRUE(rebased->quarantined.empty());
  // The winner's base is what it published in publish_first(), so the rebased session now stands
  // on that same revision. base_of() returns an optional, hence the wrapping.
  EXPECT_EQ(std::optional<Digest>(rebased->revision), base_of(*first_));

  // Both tables now; the replayed commits publish on the next sync.
  auto rows =
      second_->execute("SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM u)", Bindings{});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 1u);
  // One row in t from the winner and one in u from the replay: 1 + 1 = 2.
  EXPECT_EQ(rows->rows[0][0], SqlValue::integer(2));
  auto published = publish_pending(*second_, *exchange_);
  ASSERT_TRUE(published) << published.error().message;
  ASSERT_TRUE(*published);
  EXPECT_TRUE((*published)->published);
}

// A publication hands the conflict back unapplied, its prepared sync
// already released; a resync settles it, quarantining the replay that
// cannot run on the winner.
TEST_F(SessionSync, AConflictFromSyncIsResolvedByAResync) {
  publish_first();
  run(*second_, "CREATE TABLE t(v INTEGER)");  // the winner has it already
  run(*second_, "CREATE TABLE u(w INTEGER)");
  const std::uint64_t pending = pending_of(*second_);
  auto conflict = publish_pending(*second_, *exchange_);
  ASSERT_TRUE(conflict) << conflict.error().message;
  ASSERT_TRUE(*conflict);
  EXPECT_FALSE((*conflict)->published);

  auto resynced = second_->resync(*exchange_);
  ASSERT_TRUE(resynced) << resynced.error().message;
  ASSERT_EQ(resynced->quarantined.size(), 1u);
  const QuarantineRecord& quarantined = resynced->quarantined[0];
  EXPECT_FALSE(quarantined.transaction_id.empty());
  ASSERT_EQ(quarantined.statements.size(), 1u);
  EXPECT_EQ(quarantined.statements[0].sql, "CREATE TABLE t(v INTEGER)");
  EXPECT_FALSE(quarantined.error_message.empty());
  // Only this session's own CREATE TABLE t failed on replay, so one fewer than the pending count
  // comes through.
  EXPECT_EQ(resynced->second_transaction_ids.size(), pending - 1);
  EXPECT_EQ(std::optional<Digest>(resynced->revision), base_of(*first_));

  auto cleared = second_->clear_quarantines();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 1u);
}

TEST_F(SessionSync, ObjectsOfAnotherSessionOrReleasedOnesAreRefused) {
  publish_first();
  run(*second_, "CREATE TABLE u(w INTEGER)");
  auto prepared = second_->prepare_sync(std::nullopt);
  ASSERT_TRUE(prepared && *prepared);
  auto conflict = exchange_->exchange_with_uploads(**prepared, std::nullopt);
  ASSERT_TRUE(conflict) << conflict.error().message;

  // The outcome is a conflict as well as foreign. The owning session gets the conflict message for
  // it in the rebase test, while this one gets the ownership message, so ownership is checked
  // first.
  auto foreign_apply = first_->apply_sync(*conflict);
  ASSERT_FALSE(foreign_apply);
  EXPECT_EQ(foreign_apply.error().message, "sync outcome belongs to another engine");
  auto foreign_prepared = first_->prepare_rebase(**prepared, *conflict, *exchange_);
  ASSERT_FALSE(foreign_prepared);
  EXPECT_EQ(foreign_prepared.error().message, "prepared sync belongs to another engine");

  // Releasing ends the handle but not the C++ object, which can still be passed in and is then
  // refused by its state.
  ASSERT_TRUE((*prepared)->release());
  auto released = second_->prepare_rebase(**prepared, *conflict, *exchange_);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "prepared sync is released");

  // The refused prepares must not have left a half-made rebase behind, so there is nothing to
  // recover.
  auto recovered = second_->recover_prepared_rebase();
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_FALSE(*recovered);
}

// --- The real runtime with one answer changed.

struct Answers {
  bool applied_two = false;
  // Each counter says how many coming releases fail. One failure lowers it by one, and at 0
  // releases reach the runtime again.
  int failing_prepared_releases = 0;
  int failing_rebase_releases = 0;
  bool exchange_unavailable = false;
};
// Global because the functions below sit in the table as plain pointers and have no object to ask.
Answers answers;

std::int32_t refuse(const char* message, std::int32_t code, TessoraDbRuntimeErrorV1* error) {
  if (error != nullptr) {
    error->code = code;
    // The message is not copied, only pointed to, so callers pass string literals, which live as
    // long as the program.
    error->message = {0, reinterpret_cast<const std::uint8_t*>(message), std::strlen(message)};
  }
  return code;
}
std::int32_t apply_answering_two(std::uint64_t session, std::uint64_t outcome,
                                 std::uint32_t* applied, TessoraDbRuntimeErrorV1* error) {
  const std::int32_t status =
      tessoradb_runtime_session_apply_sync_v1(session, outcome, applied, error);
  // The real apply has already run at this point, so a flag of 2 misreports a change that did take
  // place.
  if (status == 0 && answers.applied_two) *applied = 2;
  return status;
}
std::int32_t release_prepared(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  // A failing release returns without calling the runtime, so the token is not released by this
  // call.
  if (answers.failing_prepared_releases > 0) {
    --answers.failing_prepared_releases;
    return refuse("prepared-sync registry lock is poisoned", 1, error);
  }
  return tessoradb_runtime_prepared_release_v1(token, error);
}
std::int32_t release_rebase(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  if (answers.failing_rebase_releases > 0) {
    --answers.failing_rebase_releases;
    return refuse("prepared-rebase registry lock is poisoned", 1, error);
  }
  return tessoradb_runtime_rebase_release_v1(token, error);
}
std::int32_t execute_unavailable(std::uint64_t exchange, std::uint64_t prepared,
                                 const TessoraDbRuntimeUploadOptionsV1* uploads,
                                 TessoraDbRuntimeSyncOutcomeV1* outcome, std::uint32_t size,
                                 TessoraDbRuntimeErrorV1* error) {
  // Answers ahead of the runtime call, so nothing is sent to the bucket.
  if (answers.exchange_unavailable) return refuse("bucket is unreachable", 7, error);
  return tessoradb_runtime_exchange_execute_with_uploads_v1(exchange, prepared, uploads, outcome,
                                                            size, error);
}

RuntimeApi answering_api() {
  RuntimeApi api = native_runtime_api();
  api.session_apply_sync = &apply_answering_two;
  api.prepared_release = &release_prepared;
  api.rebase_release = &release_rebase;
  api.exchange_execute_with_uploads = &execute_unavailable;
  return api;
}
// The table stays the same for the whole run; tests vary what it answers through the answers
// object.
const RuntimeApi kAnsweringApi = answering_api();

class SessionSyncAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    answers = Answers{};
    auto opened =
        Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{}, kAnsweringApi);
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_.emplace(std::move(*opened));
    SessionOptions options;
    options.sync_policy.mode = SyncMode::Manual;
    auto session = Session::open(scratch_ / "db", "client-a", options, kAnsweringApi);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    // Leaves a commit pending, without which publish_pending() would have nothing to exchange.
    ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings{}));
  }
  void TearDown() override {
    // Cleared before closing, so a failure count that a test did not use up cannot hit a release
    // made by close().
    answers = Answers{};
    EXPECT_TRUE(session_->close());
    EXPECT_TRUE(exchange_->close());
  }

  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
  std::unique_ptr<Session> session_;
};

// The runtime applied the outcome, then answered a flag of 2.
TEST_F(SessionSyncAnswers, AnAppliedFlagOfTwoFailsAfterTheApply) {
  answers.applied_two = true;
  auto synced = publish_pending(*session_, *exchange_);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, "tessoradb Runtime returned an invalid applied flag");
  auto status = session_->branch_status();
  ASSERT_TRUE(status);
  // The error does not undo the apply: nothing is pending any more and the session has a base. A
  // caller that sees this error must not take the sync as not done.
  EXPECT_EQ(status->pending_commit_count, 0u);
  EXPECT_TRUE(status->base_revision);
}

TEST_F(SessionSyncAnswers, TheExchangesFailureWinsOverTheReleases) {
  answers.exchange_unavailable = true;
  answers.failing_prepared_releases = 1;
  auto synced = publish_pending(*session_, *exchange_);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, "bucket is unreachable");
  EXPECT_EQ(synced.error().code, 7);
  // The count has gone from 1 to 0, so the release was tried even though the exchange had failed,
  // and its own error was dropped in favour of the exchange's.
  EXPECT_EQ(answers.failing_prepared_releases, 0);
}

TEST_F(SessionSyncAnswers, AResyncWhoseReleaseFailsReportsTheRelease) {
  ASSERT_TRUE(publish_pending(*session_, *exchange_));
  answers.failing_rebase_releases = 1;
  auto resynced = session_->resync(*exchange_);
  ASSERT_FALSE(resynced);
  // With no earlier failure to report, the release error becomes the result of the resync.
  EXPECT_EQ(resynced.error().message, "prepared-rebase registry lock is poisoned");
  EXPECT_EQ(resynced.error().code, 1);
}

}  // namespace session_sync_test
}  // namespace tessoradb::app::integrator
