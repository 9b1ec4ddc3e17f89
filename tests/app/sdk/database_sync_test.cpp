// Explicit synchronisation and conflict resolution against the real runtime:
// two databases over one bucket directory publish, conflict, resolve and
// pull; and, over a runtime whose driver exports answer from a script, how a
// failure to resume automatic sync combines with the work's own outcome.
#include "app/sdk/database_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/integrator/analytical_runtime.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace {

using integrator::Bindings;
using integrator::Exchange;
using integrator::ExchangeOptions;
using integrator::RuntimeApi;
using integrator::Session;
using integrator::SessionOptions;
using integrator::SyncMode;

// A failed ASSERT returns from this helper only, so the calling test records the failure and
// carries on with its next line.
void run(Session& session, const std::string& sql) {
  auto done = session.execute(sql, Bindings{});
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Answers nullopt both for a branch without a base revision and for a status call that failed;
// only the failure is recorded against the test.
std::optional<Revision> base_of(Session& session) {
  auto status = session.branch_status();
  EXPECT_TRUE(status) << status.error().message;
  return status ? status->base_revision : std::nullopt;
}

// The revision is itself optional inside the result, so a bucket with no revision gives nullopt
// without a failure, while a call that fails gives nullopt and records one.
std::optional<Revision> head_of(const Exchange& exchange) {
  auto head = exchange.current_revision();
  EXPECT_TRUE(head) << head.error().message;
  return head ? *head : std::nullopt;
}

// Two sessions, each with its own directory and client id, share one exchange over one bucket
// directory. Nothing passes between them except through that exchange.
class DatabaseSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{});
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_.emplace(std::move(*opened));
    first_ = open("first");
    second_ = open("second");
  }

  void TearDown() override {
    // The sessions are closed before the exchange they synchronise through. A null session is one
    // whose open failed in SetUp.
    for (auto* session : {&first_, &second_}) {
      if (*session) {
        EXPECT_TRUE((*session)->close());
      }
    }
    EXPECT_TRUE(exchange_->close());
  }

  std::unique_ptr<Session> open(const std::string& name) {
    SessionOptions options;
    // Manual mode, so that a revision moves only where a test asks for it and the order of
    // publications is fixed by the test.
    options.sync_policy.mode = SyncMode::Manual;
    auto session = Session::open(scratch_ / name, "client-" + name, options);
    EXPECT_TRUE(session) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }

  // The first database publishes a table, so the second one then loses.
  void publish_first() {
    run(*first_, "CREATE TABLE t(v INTEGER)");
    run(*first_, "INSERT INTO t VALUES (1)");
    auto published = synchronize(*first_, *exchange_);
    ASSERT_TRUE(published) << published.error().message;
    // get_if gives null when the outcome holds another alternative, so the assertion below both
    // checks the kind of outcome and guards the reads of form.
    const auto* form = std::get_if<SyncResult::Published>(&published->outcome);
    ASSERT_NE(form, nullptr);
    // A publication moves two things at once: the revision returned is now the bucket's head and
    // also the base that the first database's later commits build on.
    EXPECT_EQ(std::optional<Revision>(form->revision), head_of(*exchange_));
    EXPECT_EQ(std::optional<Revision>(form->revision), base_of(*first_));
  }

  // The second database's own table, which then conflicts with the first's.
  void conflict_second() {
    // The second database has not pulled, so it commits u on a base that lacks the first's t. That
    // makes its synchronize a conflict rather than a publication, even though the table names
    // differ.
    run(*second_, "CREATE TABLE u(w INTEGER)");
    run(*second_, "INSERT INTO u VALUES (2)");
    auto conflict = synchronize(*second_, *exchange_);
    ASSERT_TRUE(conflict) << conflict.error().message;
    const auto* form = std::get_if<SyncResult::Conflict>(&conflict->outcome);
    ASSERT_NE(form, nullptr);
    // The conflict names the bucket's head, the revision that the second database must be rebased
    // onto.
    EXPECT_EQ(form->revision, head_of(*exchange_));
  }

  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
  std::unique_ptr<Session> first_;
  std::unique_ptr<Session> second_;
};

TEST_F(DatabaseSync, TwoDatabasesPublishConflictResolveAndPull) {
  // With no commits on either side there is nothing to publish or pull, and the outcome equals a
  // value-initialised variant, which holds its first alternative.
  auto empty = synchronize(*first_, *exchange_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->outcome, (decltype(SyncResult::outcome){}));
  publish_first();
  conflict_second();

  auto resolution = resolve_conflict(*second_, *exchange_);
  ASSERT_TRUE(resolution) << resolution.error().message;
  // Resolving moves the second database's base to the revision it was rebased onto. Its own table
  // u is replayed on top and is still unpublished.
  EXPECT_EQ(std::optional<Revision>(resolution->revision), base_of(*second_));
  EXPECT_FALSE(resolution->second_transaction_ids.empty()) << "the second's work is replayed";
  EXPECT_TRUE(resolution->quarantined_transaction_ids.empty());
  EXPECT_TRUE(resolution->third_transaction_ids.empty());

  // resolve_conflict works on the local database only, so another synchronize is needed to put the
  // replayed work into the bucket.
  auto republished = synchronize(*second_, *exchange_);
  ASSERT_TRUE(republished) << republished.error().message;
  const auto* published = std::get_if<SyncResult::Published>(&republished->outcome);
  ASSERT_NE(published, nullptr);

  // The first database has no commits of its own since its publication, so the newer head is
  // simply pulled, with nothing to replay or quarantine.
  auto pulled = synchronize(*first_, *exchange_);
  ASSERT_TRUE(pulled) << pulled.error().message;
  const auto* pull = std::get_if<SyncResult::Pulled>(&pulled->outcome);
  ASSERT_NE(pull, nullptr);
  EXPECT_EQ(pull->revision, published->revision);
  EXPECT_TRUE(pull->quarantined_transaction_ids.empty());
  auto rows = first_->execute("SELECT w FROM u", Bindings{});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->rows.size(), 1u);

  // Once both stand on the last published revision, another synchronize moves nothing and names
  // that same revision for each.
  for (Session* session : {first_.get(), second_.get()}) {
    auto current = synchronize(*session, *exchange_);
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_EQ(current->outcome,
              (decltype(SyncResult::outcome){SyncResult::UpToDate{published->revision}}));
  }
}

// A DuckDB query on the second database after a pull, and after a conflict
// was resolved by rebase and replay, sees what they brought, though the
// same query over the earlier state was kept between queries.
TEST_F(DatabaseSync, AnalyticalQueriesSeeWhatAPullAndARebaseBrought) {
  const char* library = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  // An unset variable and an empty one are treated alike. The skip leaves the test body, and
  // TearDown still closes both sessions.
  if (library == nullptr || *library == '\0') GTEST_SKIP() << "no DuckDB library";
  publish_first();
  auto duckdb = second_->open_duckdb(library, 2, 1);
  ASSERT_TRUE(duckdb) << duckdb.error().message;
  // DuckDB sums integers as HUGEINT, so the cast brings the result back to a signed 64-bit value.
  // A failed query answers -1, which matches none of the sums expected below.
  const auto sum = [&]() -> std::int64_t {
    auto rows = (*duckdb)->query("SELECT CAST(sum(v) AS BIGINT) FROM t");
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return -1;
    return static_cast<std::int64_t>(std::get<integrator::DuckDbSignedInteger>(rows->rows.at(0).at(0)));
  };
  const auto sync = [&](Session& session) {
    auto synced = synchronize(session, *exchange_);
    ASSERT_TRUE(synced) << synced.error().message;
  };

  sync(*second_);
  EXPECT_EQ(sum(), 1);
  // The repeated query runs over an unchanged state, so there is an earlier answer's state to go
  // stale when the next pull arrives.
  EXPECT_EQ(sum(), 1);
  run(*first_, "INSERT INTO t VALUES (2)");
  sync(*first_);
  // The first database has published the 2, but the second has not pulled it yet, so the sum stays
  // at 1. After the pull it is 1 + 2 = 3.
  EXPECT_EQ(sum(), 1);
  sync(*second_);
  EXPECT_EQ(sum(), 3) << "the pull";

  run(*second_, "INSERT INTO t VALUES (10)");
  // A local commit must show as well: 3 + 10 = 13. It also leaves the second database with
  // unpublished work, which the next publication by the first turns into a conflict.
  EXPECT_EQ(sum(), 13);
  run(*first_, "INSERT INTO t VALUES (100)");
  sync(*first_);
  auto conflict = synchronize(*second_, *exchange_);
  ASSERT_TRUE(conflict) << conflict.error().message;
  ASSERT_TRUE(std::holds_alternative<SyncResult::Conflict>(conflict->outcome));
  // Finding the conflict changes no rows here: the 100 is in the bucket but not yet in this
  // database.
  EXPECT_EQ(sum(), 13);
  auto resolution = resolve_conflict(*second_, *exchange_);
  ASSERT_TRUE(resolution) << resolution.error().message;
  // The rebase brings 1, 2 and 100, and the replay puts the local 10 back, which gives 113. A sum
  // of 103 would mean a lost replay, and 13 a stale state.
  EXPECT_EQ(sum(), 113) << "the rebase and its replay";
  ASSERT_TRUE((*duckdb)->close());
}

// The conflicting table name is set aside and reported by transaction id.
TEST_F(DatabaseSync, AReplayThatCannotApplyIsReportedAsQuarantined) {
  publish_first();
  // Both databases now create a table named t. After the rebase onto the first's revision the name
  // is taken, so replaying this statement cannot succeed.
  run(*second_, "CREATE TABLE t(v INTEGER)");
  auto conflict = synchronize(*second_, *exchange_);
  ASSERT_TRUE(conflict) << conflict.error().message;
  ASSERT_TRUE(std::holds_alternative<SyncResult::Conflict>(conflict->outcome));
  auto resolution = resolve_conflict(*second_, *exchange_);
  ASSERT_TRUE(resolution) << resolution.error().message;
  // The resolution as a whole still succeeds; the one transaction that could not be applied is
  // listed instead of failing the call.
  ASSERT_EQ(resolution->quarantined_transaction_ids.size(), 1u);
  EXPECT_FALSE(resolution->quarantined_transaction_ids[0].empty());
  // Clearing answers how many quarantined transactions it removed, here the single one reported
  // above.
  auto cleared = second_->clear_quarantines();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 1u);
}

// A resolution interrupted after its rebase was staged leaves that rebase in
// the runtime; the next resolution applies it instead of staging another.
TEST_F(DatabaseSync, AnInterruptedResolutionIsAppliedNotPreparedAgain) {
  publish_first();
  conflict_second();
  {
    // Runs only the first half of a resolution. The result is dropped at the end of the block, but
    // the staged rebase stays with the session.
    auto staged = second_->prepare_resync(*exchange_);
    ASSERT_TRUE(staged) << staged.error().message;
  }
  // A resync would stage the bucket's head; with the bucket gone, only the
  // staged rebase can still succeed.
  ASSERT_TRUE(exchange_->close());
  // Despite its name this exchange is open. It lies over a fresh directory that knows nothing of
  // the first database's revision, so a newly staged rebase could not produce the revision
  // expected below.
  auto closed_exchange = Exchange::open_filesystem((scratch_ / "elsewhere").string(), {});
  ASSERT_TRUE(closed_exchange) << closed_exchange.error().message;
  auto resolution = resolve_conflict(*second_, *closed_exchange);
  ASSERT_TRUE(resolution) << resolution.error().message;
  EXPECT_EQ(std::optional<Revision>(resolution->revision), base_of(*first_));
  EXPECT_EQ(std::optional<Revision>(resolution->revision), base_of(*second_));
  ASSERT_TRUE(closed_exchange->close());
  // TearDown closes exchange_, so an open exchange over the original bucket is put back in its
  // place.
  auto reopened = Exchange::open_filesystem((scratch_ / "bucket").string(), {});
  ASSERT_TRUE(reopened) << reopened.error().message;
  exchange_.emplace(std::move(*reopened));
}

// A runtime whose driver exports answer from a script (the rest is real).
struct DriverScript {
  std::vector<std::string> calls;
  // The handle given to the next driver started: the one started at open is 40 and its first
  // replacement is 41.
  std::uint64_t next_driver = 40;
  // Empty means that pausing succeeds. fake_pause takes the message out as it reports it, so one
  // assignment fails one pause.
  std::string pause_failure;
  std::string resume_failure;  // fails once
  // Unlike the two messages above, this is not used up by a failure and holds until the script is
  // reset.
  bool prepare_fails = false;
};
DriverScript script;

std::int32_t fail_with(const std::string& message, TessoraDbRuntimeErrorV1* error) {
  // The error carries a pointer into this string, so it must outlive the call. The next failure
  // overwrites it, and an earlier error's bytes are then no longer valid.
  static std::string kept;
  kept = message;
  error->code = 18;
  error->message = {0, reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()};
  return 18;
}

// Starts no driver at all: it records the call and hands out a fresh handle, and the observer is
// never called.
std::int32_t fake_start(std::uint64_t, TessoraDbAutoSyncObserverV1, void*, std::uint64_t* out,
                        TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("start");
  *out = script.next_driver++;
  return 0;
}
std::int32_t fake_wake(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("wake " + std::to_string(driver));
  return 0;
}
std::int32_t fake_pause(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
  // The call is recorded before the answer is chosen, so a refused pause shows in the list too.
  script.calls.push_back("pause " + std::to_string(driver));
  if (script.pause_failure.empty()) return 0;
  return fail_with(std::exchange(script.pause_failure, ""), error);
}
std::int32_t fake_resume(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
  script.calls.push_back("resume " + std::to_string(driver));
  if (script.resume_failure.empty()) return 0;
  return fail_with(std::exchange(script.resume_failure, ""), error);
}
std::int32_t fake_stop(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("stop " + std::to_string(driver));
  return 0;
}
std::int32_t fake_release(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("release " + std::to_string(driver));
  return 0;
}
// Refuses only while prepare_fails is set. Otherwise it forwards to the native export, so
// preparing and publishing are real in the other tests.
std::int32_t failing_prepare(std::uint64_t session, std::uint64_t prefix, std::uint64_t* out,
                             TessoraDbRuntimeErrorV1* error) {
  if (script.prepare_fails) return fail_with("prepare refused by the test", error);
  return integrator::native_runtime_api().session_prepare_sync(session, prefix, out, error);
}

const RuntimeApi& scripted_api() {
  // Built once, on first use, and kept for the life of the process, so the reference stays valid
  // for the sessions and exchanges opened with it.
  static const RuntimeApi api = [] {
    RuntimeApi table = integrator::native_runtime_api();
    table.auto_sync_driver_start_observed = &fake_start;
    table.auto_sync_driver_wake = &fake_wake;
    table.auto_sync_driver_pause = &fake_pause;
    table.auto_sync_driver_resume = &fake_resume;
    table.auto_sync_driver_stop = &fake_stop;
    table.auto_sync_driver_release = &fake_release;
    table.session_prepare_sync = &failing_prepare;
    return table;
  }();
  return api;
}

class ResumeFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the open because opening the session already calls fake_start, which
    // must hand out 40.
    script = DriverScript{};
    auto opened = Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{},
                                            scripted_api());
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_.emplace(std::move(*opened));
    // Automatic and bound to the bucket, so the session runs a driver.
    auto session = Session::open_sparse_selected(scratch_ / "db", "client-db", std::nullopt,
                                                 SessionOptions{}, *exchange_);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    ASSERT_TRUE(std::count(script.calls.begin(), script.calls.end(), "start") == 1)
        << "the session starts its driver at open";
    // Leaves a commit for the tests to synchronise. The calls made so far are then dropped, so
    // that each test sees only what it caused.
    run(*session_, "CREATE TABLE t(v INTEGER)");
    script.calls.clear();
  }

  void TearDown() override {
    if (session_) {
      EXPECT_TRUE(session_->close());
    }
    EXPECT_TRUE(exchange_->close());
  }

  // The start made at open was cleared in SetUp, so a start found here means that a driver was
  // replaced.
  bool started_again() const {
    return std::count(script.calls.begin(), script.calls.end(), "start") > 0;
  }

  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
  std::unique_ptr<Session> session_;
};

TEST_F(ResumeFailures, AFailedWorkKeepsItsErrorAndNamesTheFailedResume) {
  // Both the work and the resume after it are made to fail. The error keeps the work's message
  // first and adds the resume's in parentheses, so neither is lost.
  script.prepare_fails = true;
  script.resume_failure = "resume refused by the test";
  auto failed = synchronize(*session_, *exchange_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "prepare refused by the test (automatic synchronization resume also failed: resume "
            "refused by the test)");
}

// The publication is applied by the time the resume fails: the caller gets
// it. A stopped driver is replaced at once; any other stays recorded (never
// stopped under the sync's locks) and the next write wakes it again.
TEST_F(ResumeFailures, ASucceededWorkIsReturnedWhenResumingFails) {
  // Both passes use one session, so the second begins with the driver that replaced the stopped
  // one.
  for (const std::string failure : {"automatic-sync driver is stopped", "resume refused"}) {
    SCOPED_TRACE(failure);
    run(*session_, "INSERT INTO t VALUES (1)");
    // Cleared after the first insert, so the list covers the synchronize and the insert that
    // follows it, and nothing earlier.
    script.calls.clear();
    script.resume_failure = failure;
    auto published = synchronize(*session_, *exchange_);
    ASSERT_TRUE(published) << published.error().message;
    ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(published->outcome));
    run(*session_, "INSERT INTO t VALUES (2)");
    std::string calls;
    for (const auto& call : script.calls) calls += call + "; ";
    ASSERT_FALSE(script.calls.empty());
    const bool replaced_at_resume = failure == "automatic-sync driver is stopped";
    EXPECT_EQ(started_again(), replaced_at_resume) << calls;
    // The prefix "stop" matches a call such as "stop 40" but not "start".
    EXPECT_EQ(std::count_if(script.calls.begin(), script.calls.end(),
                            [](const std::string& call) { return call.starts_with("stop"); }),
              replaced_at_resume ? 1 : 0)
        << calls;
    // Either way the write's wake reaches the driver recorded.
    EXPECT_TRUE(script.calls.back().starts_with("wake ")) << calls;
  }
}

TEST_F(ResumeFailures, APauseAnsweringStoppedLetsTheSyncRun) {
  // A driver that has already stopped cannot disturb the sync, so this answer does not fail the
  // work: the table from SetUp is still published.
  script.pause_failure = "automatic-sync driver is stopped";
  auto published = synchronize(*session_, *exchange_);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncResult::Published>(published->outcome));
  // The dead driver is replaced by the resume, not by a wake during the sync.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"pause 40", "stop 40", "release 40", "start"}));

  // Any other pause failure ends the call before its work starts. The handle 41 in the recorded
  // call shows that the replacement driver is the one now in use.
  script.calls.clear();
  script.pause_failure = "pause refused";
  auto refused = resolve_conflict(*session_, *exchange_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "pause refused");
  EXPECT_EQ(script.calls, std::vector<std::string>{"pause 41"}) << "a failed pause is not resumed";
}

}  // namespace
}  // namespace tessoradb::app
