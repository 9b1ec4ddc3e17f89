// A database's synchronisation through the C interface: two databases over
// one bucket publish, pull, meet a conflict and resolve it; the status
// record, the policy, the quarantine records; and the refusals of every one
// of the five exports (closed or released handles, outputs, bad policies,
// an open transaction, the database's own sync hook, storage callbacks);
// and a publication that won just before its process was killed, resolved
// after a collection retired it.
// The records' conversions alone are in database_sync_records_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/abi/handle_registries.hpp"
#include "app/abi/owner_entries.hpp"
#include "interface/forwarding_hosts.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/child_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::database_sync {
namespace {

namespace fs = std::filesystem;

// SQL run through the SDK object the handle's entry holds.
void run_sql(std::uint64_t database, const std::string& sql) {
  // A failed ASSERT returns from this helper only, not from the test that called it. The test runs
  // on, so a statement that failed here can show up again as a wrong count or outcome further
  // down.
  auto entry = abi::database_registry().lookup(database);
  ASSERT_TRUE(entry) << entry.error().message;
  // The guard holds the entry lock until the helper returns, so the statement runs under the same
  // lock that the exports contend for. The hook test further down takes this lock in the same way
  // to block anything that would wait for it.
  auto fields = (*entry)->lock("database");
  ASSERT_TRUE(fields);
  auto done = (*fields)->database->execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Counts the rows of t that match a condition spliced into the query, so a condition of "1" counts
// the whole table. Each failure, from a bad handle to a value that is not an integer, comes back
// as -1, which cannot equal an expected count and so fails the caller's comparison.
std::int64_t count_rows(std::uint64_t database, const std::string& where) {
  auto entry = abi::database_registry().lookup(database);
  if (!entry) return -1;
  auto fields = (*entry)->lock("database");
  if (!fields) return -1;
  auto rows = (*fields)->database->query("SELECT count(*) FROM t WHERE " + where);
  if (!rows || rows->rows().size() != 1) return -1;
  const std::int64_t* count = rows->rows()[0].values()[0].as_integer();
  return count != nullptr ? *count : -1;
}

// What one export call came to: 0 with nothing reported, or 1 and the error.
struct Answer {
  // The exports here answer 0 or 1, so an Answer that was never filled in fails a check for
  // either.
  int code = -1;
  ReportedError error;
};

// The status record goes in just as the caller left it. The export writes it even when it refuses
// the call, putting it in its initial contents, which later tests check by filling it with 0xab
// first.
Answer status_of(std::uint64_t database, TessoraDbDatabaseStatusV1& status) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.code = tessoradb_database_status_v1(database, &status, sizeof status, &error);
  answer.error = take_reported(error);
  return answer;
}

// The sync result is the caller's to release.
Answer sync_of(std::uint64_t database, TessoraDbSyncResultV1& result) {
  // The result may be uninitialised, as the export sets it up itself. A result that still holds a
  // text or list handle must be released before it is passed in again, or the handle is
  // overwritten and lost.
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.code = tessoradb_database_sync_v1(database, &result, sizeof result, &error);
  answer.error = take_reported(error);
  return answer;
}

Answer resolve_of(std::uint64_t database, TessoraDbConflictResolutionV1& resolution) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.code =
      tessoradb_database_resolve_conflict_v1(database, &resolution, sizeof resolution, &error);
  answer.error = take_reported(error);
  return answer;
}

// The policy is taken by pointer so that a test can also pass null. The status record receives the
// state the new policy led to, or its initial contents when the call is refused.
Answer set_policy_of(std::uint64_t database, const TessoraDbSyncPolicyV1* policy,
                     TessoraDbDatabaseStatusV1& status) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.code =
      tessoradb_database_set_sync_policy_v1(database, policy, &status, sizeof status, &error);
  answer.error = take_reported(error);
  return answer;
}

Answer clear_of(std::uint64_t database, std::uint64_t& cleared) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.code = tessoradb_database_clear_quarantine_records_v1(database, &cleared, &error);
  answer.error = take_reported(error);
  return answer;
}

// Each of the five exports on `database`, by name, with what it answered;
// whatever a successful call wrote is released.
std::vector<std::pair<std::string, Answer>> every_export(std::uint64_t database) {
  // The order of the calls matters to the callers: status comes first because it still answers on
  // a closed database and during an open transaction. Those tests check entry 0 for success and
  // expect refusals from entry 1 on.
  std::vector<std::pair<std::string, Answer>> answers;
  TessoraDbDatabaseStatusV1 status;
  answers.emplace_back("status", status_of(database, status));
  TessoraDbSyncResultV1 result;
  answers.emplace_back("sync", sync_of(database, result));
  // This runs after a refusal too, so the release has to accept a record that holds only its
  // initial contents.
  tessoradb_sync_result_release_v1(&result);
  TessoraDbSyncPolicyV1 policy;
  tessoradb_sync_policy_init_v1(&policy);
  // The policy has to be valid, because the export checks it before it looks up the handle. A bad
  // one would be refused with the policy's own message and hide the refusal that the caller is
  // testing for.
  policy.mode = TESSORADB_SYNC_MANUAL_V1;
  answers.emplace_back("set policy", set_policy_of(database, &policy, status));
  TessoraDbConflictResolutionV1 resolution;
  answers.emplace_back("resolve", resolve_of(database, resolution));
  tessoradb_conflict_resolution_release_v1(&resolution);
  std::uint64_t cleared = 0;
  answers.emplace_back("clear quarantine", clear_of(database, cleared));
  return answers;
}

// Compares the message and code exactly, along with the return code and the class. The refusals
// checked through here are all of class 1; a failure that comes from the host's storage is class
// 2, as the last test shows.
void expect_refused(const Answer& answer, const std::string& call, const std::string& message,
                    const std::string& code, std::uint32_t record_class) {
  EXPECT_EQ(answer.code, 1) << call;
  EXPECT_EQ(answer.error.message, message) << call;
  EXPECT_EQ(answer.error.code, code) << call;
  EXPECT_EQ(answer.error.error_class, record_class) << call;
}

// A database status record as its init export leaves it.
bool holds_initial(const TessoraDbDatabaseStatusV1& status) {
  // Compares all bytes, padding included, with a freshly initialised record. After the caller has
  // filled its record with 0xab, a single byte that the export left unwritten makes this false.
  TessoraDbDatabaseStatusV1 initial;
  tessoradb_database_status_init_v1(&initial);
  return std::memcmp(&status, &initial, sizeof status) == 0;
}

// Polls the condition on the calling thread until it holds or 30 seconds have passed. It is tested
// before the first sleep, so one that already holds costs no delay. It runs about every 5
// milliseconds, possibly thousands of times, so it must bear being repeated.
template <class Condition>
bool wait_for(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Opens the database at `path` over `remote`, synchronising only when asked.
std::uint64_t open_manual(const fs::path& path, std::uint64_t remote) {
  // A remote of 0 opens the database without one. The check below is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value. After a failed open the caller goes on with
  // the handle it got, which stays 0 if none was written, and later calls refuse it.
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t database = 0;
  const std::string text = path.string();
  EXPECT_EQ(tessoradb_open_v1(text_slice(text), remote, &options, &database, &error), 0)
      << take_reported(error).message;
  return database;
}

// Gives each test a fresh directory with one bucket in it, and one remote shared by the databases
// it opens, so that they can publish to and pull from each other. Databases opened through open()
// are closed by TearDown; one opened directly has to be added to opened_ by the test.
class DatabaseSyncExports : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = directory_remote(dir_.path() / "bucket");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs over a
    // remote that was never opened.
    ASSERT_NE(remote_, 0u);
  }

  void TearDown() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    // The results are not checked, because a test may already have closed and released a handle
    // itself, and both calls are then refused. The error record is released after each call since
    // the next one writes to it again. The databases go before the remote they use.
    for (std::uint64_t database : opened_) {
      tessoradb_database_close_v1(database, &error);
      tessoradb_error_release_v1(&error);
      tessoradb_database_release_v1(database, &error);
      tessoradb_error_release_v1(&error);
    }
    close_remote(remote_);
  }

  // A database over the bucket (or none) that synchronises only when asked.
  std::uint64_t open(const std::string& name, bool over_remote = true) {
    // Synchronising only on request keeps a driver from publishing or pulling between two steps,
    // so the outcomes and pending counts in the tests are predictable.
    const std::uint64_t database = open_manual(dir_.path() / name, over_remote ? remote_ : 0);
    opened_.push_back(database);
    return database;
  }

  test::ScratchDirectory dir_;
  std::uint64_t remote_ = 0;
  std::vector<std::uint64_t> opened_;
};

// Follows three revisions. A publishes the first and B pulls it. A then publishes the second while
// B has commits of its own on the first, so B's sync is a conflict. Resolving it replays B's
// commits on the second, and B's next sync publishes the third, which A pulls.
TEST_F(DatabaseSyncExports, TwoDatabasesPublishPullMeetAConflictAndResolveIt) {
  const std::uint64_t a = open("a");
  const std::uint64_t b = open("b");
  run_sql(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  run_sql(a, "INSERT INTO t VALUES (1, 'from a')");

  TessoraDbSyncResultV1 result;
  ASSERT_EQ(sync_of(a, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(result.has_revision, 1u);
  // Copied out because the same record is reused by the following syncs, while this revision is
  // compared with two later answers.
  const Revision first = revision_of(result.revision);
  EXPECT_EQ(result.error.error_class, 0u);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);

  // Nothing pending and the bucket at the base: unchanged, at that revision.
  ASSERT_EQ(sync_of(a, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_UNCHANGED_V1);
  EXPECT_EQ(result.has_revision, 1u);
  EXPECT_EQ(revision_of(result.revision), first);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);

  ASSERT_EQ(sync_of(b, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PULLED_V1);
  EXPECT_EQ(result.has_revision, 1u);
  EXPECT_EQ(revision_of(result.revision), first);
  EXPECT_TRUE(list_texts(result.first_list).empty());
  EXPECT_TRUE(list_texts(result.second_list).empty());
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  EXPECT_EQ(count_rows(b, "v = 'from a'"), 1);

  // Both write; B's first transaction takes the key A's second one takes,
  // so its replay on A's revision fails and is set aside.
  TessoraDbDatabaseStatusV1 status;
  ASSERT_EQ(status_of(b, status).code, 0);
  // Taken as a baseline instead of assuming 0, so that the check after the conflict measures just
  // the two inserts B makes below.
  const std::uint64_t pending_before = status.pending_commits;
  run_sql(a, "INSERT INTO t VALUES (2, 'from a')");
  run_sql(b, "INSERT INTO t VALUES (2, 'from b')");
  run_sql(b, "INSERT INTO t VALUES (3, 'from b')");
  // A has to sync before B here. Whichever publishes first moves the bucket's head, and the other
  // one, still based on the first revision, meets the conflict.
  ASSERT_EQ(sync_of(a, result).code, 0);
  ASSERT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  const Revision second = revision_of(result.revision);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);

  ASSERT_EQ(sync_of(b, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_CONFLICT_V1);
  // A conflict is an answer and not a failure: the call returns 0, the embedded error stays empty,
  // and the explanation comes in the text field.
  EXPECT_GT(result.text.length, 0u);
  EXPECT_EQ(result.first_list, 0u);
  EXPECT_EQ(result.error.error_class, 0u);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  // The lost publication left B's commits pending.
  ASSERT_EQ(status_of(b, status).code, 0);
  // Both inserts, ids 2 and 3, are still pending on top of the baseline. A sync that dropped them
  // on a conflict would lose B's writes before they could be replayed.
  EXPECT_EQ(status.pending_commits, pending_before + 2);

  TessoraDbConflictResolutionV1 resolution;
  const Answer resolved = resolve_of(b, resolution);
  ASSERT_EQ(resolved.code, 0) << resolved.error.message;
  EXPECT_EQ(revision_of(resolution.revision), second);
  // The first list holds transactions found to be published already, of which there are none here;
  // the crash test below gets four. The second holds those that were replayed, here the insert of
  // id 3. The insert of id 2 collides with A's row and is listed as quarantined.
  EXPECT_EQ(list_texts(resolution.first_transaction_ids).size(), 0u);
  EXPECT_EQ(list_texts(resolution.second_transaction_ids).size(), 1u);
  const std::vector<std::string> quarantined = list_texts(resolution.quarantined_transaction_ids);
  EXPECT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(resolution.third_transaction_ids, 0u);
  // The handle's number is saved before the release sets the field to 0, so that the block below
  // can show that the list itself is gone and not just the field cleared.
  const std::uint64_t former_list = resolution.quarantined_transaction_ids;
  EXPECT_EQ(tessoradb_conflict_resolution_release_v1(&resolution), 0);
  EXPECT_EQ(resolution.quarantined_transaction_ids, 0u);
  {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t count = 7;
    EXPECT_EQ(tessoradb_string_list_count_v1(former_list, &count, &error), 1);
    EXPECT_EQ(take_reported(error).message, "string-list handle is invalid or released");
  }
  // B now holds ids 1 and 2 from A and its own id 3. Its rejected insert of id 2 left no trace in
  // the table, so two rows read 'from a'.
  EXPECT_EQ(count_rows(b, "v = 'from a'"), 2);
  EXPECT_EQ(count_rows(b, "id = 3"), 1);

  ASSERT_EQ(sync_of(b, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  const Revision third = revision_of(result.revision);
  // The replayed insert makes new content on top of A's revision, so publishing it must give a
  // revision of its own. It becomes B's base, and nothing is left pending.
  EXPECT_NE(third, second);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  ASSERT_EQ(status_of(b, status).code, 0);
  EXPECT_EQ(status.has_base_revision, 1u);
  EXPECT_EQ(revision_of(status.base_revision), third);
  EXPECT_EQ(status.pending_commits, 0u);

  // The set-aside replay is counted once, then gone.
  std::uint64_t cleared = 0;
  // Resolving set one transaction aside, and publishing afterwards did not remove its record. The
  // first call removes it and answers 1; the second finds nothing and answers 0.
  ASSERT_EQ(clear_of(b, cleared).code, 0);
  EXPECT_EQ(cleared, 1u);
  ASSERT_EQ(clear_of(b, cleared).code, 0);
  EXPECT_EQ(cleared, 0u);

  // A pulls B's publication with nothing of its own pending.
  ASSERT_EQ(sync_of(a, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PULLED_V1);
  EXPECT_EQ(revision_of(result.revision), third);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  EXPECT_EQ(count_rows(a, "id = 3"), 1);
}

TEST_F(DatabaseSyncExports, StatusReportsTheBranchAndAClosedDatabaseAnswersClosed) {
  const std::uint64_t database = open("a");
  run_sql(database, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  TessoraDbDatabaseStatusV1 status;
  ASSERT_EQ(status_of(database, status).code, 0);
  EXPECT_EQ(status.size, 128u);
  EXPECT_EQ(status.sync_state, 1u);  // manual
  EXPECT_EQ(status.closed, 0u);
  EXPECT_EQ(status.has_base_revision, 0u);
  // Not an exact count, because the table's creation need not be the only pending commit. In the
  // crash test, three statements make four transactions, the extra one being the settings from the
  // first attach.
  EXPECT_GT(status.pending_commits, 0u);
  // One gibibyte, 1024 * 1024 * 1024. open_manual sets nothing but the sync mode, so this is the
  // default budget, and it is still reported after the close.
  EXPECT_EQ(status.piece_budget_bytes, 1073741824u);
  EXPECT_GE(status.open_connections, 1u);

  TessoraDbSyncResultV1 result;
  ASSERT_EQ(sync_of(database, result).code, 0);
  const Revision published = revision_of(result.revision);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  ASSERT_EQ(status_of(database, status).code, 0);
  EXPECT_EQ(status.pending_commits, 0u);
  EXPECT_EQ(status.has_base_revision, 1u);
  EXPECT_EQ(revision_of(status.base_revision), published);

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_database_close_v1(database, &error), 0) << take_reported(error).message;
  // Status is the one export of the five that still answers after a close. What describes running
  // work drops to zero, namely the connections and the next sync's delay, while the last base
  // revision is kept.
  ASSERT_EQ(status_of(database, status).code, 0);
  EXPECT_EQ(status.sync_state, 9u);
  EXPECT_EQ(status.closed, 1u);
  EXPECT_EQ(status.open_connections, 0u);
  EXPECT_EQ(status.has_next_sync_delay, 0u);
  EXPECT_EQ(status.has_base_revision, 1u);
  EXPECT_EQ(revision_of(status.base_revision), published);
  EXPECT_EQ(status.piece_budget_bytes, 1073741824u);

  auto answers = every_export(database);
  EXPECT_EQ(answers[0].second.code, 0);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    expect_refused(answers[i].second, answers[i].first, "database is closed", "database_closed", 1);
  }

  // Released, the handle is refused everywhere; the record keeps its
  // initial contents.
  ASSERT_EQ(tessoradb_database_release_v1(database, &error), 0);
  // The record still holds the closed database's status. Filling it with 0xab makes the check
  // below prove that the refusal rewrote the whole record.
  std::memset(&status, 0xab, sizeof status);
  expect_refused(status_of(database, status), "status", "database handle is invalid or released",
                 "invalid_argument", 1);
  EXPECT_TRUE(holds_initial(status));
  // Unlike after the close, status is refused here too, so the loop covers all five answers. An
  // unknown handle and a zero handle get different messages, hence the second loop.
  for (const auto& [call, answer] : every_export(database)) {
    expect_refused(answer, call, "database handle is invalid or released", "invalid_argument", 1);
  }
  for (const auto& [call, answer] : every_export(0)) {
    expect_refused(answer, call, "database handle must be nonzero", "invalid_argument", 1);
  }
}

TEST_F(DatabaseSyncExports, SetPolicyAnswersTheNewStatusAndChecksThePolicyFirst) {
  const std::uint64_t database = open("a");
  TessoraDbSyncPolicyV1 policy;
  tessoradb_sync_policy_init_v1(&policy);
  TessoraDbDatabaseStatusV1 status;
  // The initial policy is automatic. The driver may have reached any of several states by the time
  // the call answers, so the check claims only that the state is no longer manual.
  ASSERT_EQ(set_policy_of(database, &policy, status).code, 0);
  EXPECT_NE(status.sync_state, 1u);
  EXPECT_EQ(status.closed, 0u);

  // Automatic synchronisation settles in idle once a cycle found nothing to do.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Written out instead of using wait_for so that a failed status call ends the test at once. On a
  // timeout the loop leaves the last state read in the record, and the check below reports it.
  do {
    ASSERT_EQ(status_of(database, status).code, 0);
    if (status.sync_state == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.sync_state, 5u);

  policy.mode = TESSORADB_SYNC_MANUAL_V1;
  ASSERT_EQ(set_policy_of(database, &policy, status).code, 0);
  EXPECT_EQ(status.sync_state, 1u);
  // Manual mode plans no sync of its own, so there is no delay left to report.
  EXPECT_EQ(status.has_next_sync_delay, 0u);

  // A database without a remote takes a policy too; automatic, it is unbound.
  const std::uint64_t local = open("local", false);
  tessoradb_sync_policy_init_v1(&policy);
  ASSERT_EQ(set_policy_of(local, &policy, status).code, 0);
  EXPECT_EQ(status.sync_state, 2u);

  // Each case starts from a freshly initialised policy and spoils one field, so the message can be
  // traced to that field.
  struct BadPolicy {
    const char* case_name;
    void (*spoil)(TessoraDbSyncPolicyV1&);
    const char* message;
  };
  const BadPolicy cases[] = {
      {"short", [](TessoraDbSyncPolicyV1& p) { p.size = 47; },
       "sync policy has the wrong structure size"},
      {"mode 0", [](TessoraDbSyncPolicyV1& p) { p.mode = 0; }, "sync policy mode is invalid"},
      {"mode 3", [](TessoraDbSyncPolicyV1& p) { p.mode = 3; }, "sync policy mode is invalid"},
      {"zero timer", [](TessoraDbSyncPolicyV1& p) { p.retry_initial_ms = 0; },
       "sync timers must be from 1 through 86400000 milliseconds"},
      {"idle below active", [](TessoraDbSyncPolicyV1& p) { p.idle_pull_interval_ms = 100; },
       "idle_pull_interval_ms must be at least active_pull_interval_ms"},
  };
  // The idle case uses 100, which is well within the allowed 1 through 86400000 milliseconds (24
  // hours). It is refused only because it falls below the active interval that the init export
  // set.
  for (const BadPolicy& bad : cases) {
    tessoradb_sync_policy_init_v1(&policy);
    bad.spoil(policy);
    std::memset(&status, 0xab, sizeof status);
    // Handle 0 shows the policy is read before the handle is looked up.
    expect_refused(set_policy_of(0, &policy, status), bad.case_name, bad.message,
                   "invalid_argument", 1);
    EXPECT_TRUE(holds_initial(status)) << bad.case_name;
  }
  // This call uses a live handle, so nothing but the missing policy can be the reason for the
  // refusal.
  expect_refused(set_policy_of(database, nullptr, status), "null", "sync policy is null",
                 "invalid_argument", 1);
  // The refused policies changed nothing.
  ASSERT_EQ(status_of(database, status).code, 0);
  EXPECT_EQ(status.sync_state, 1u);
}

TEST_F(DatabaseSyncExports, OutputsAreCheckedBeforeTheHandle) {
  const std::uint64_t database = open("a");
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbSyncPolicyV1 policy;
  tessoradb_sync_policy_init_v1(&policy);
  // Oversized storage: a wrong declared size must leave every byte alone.
  alignas(8) std::array<std::uint8_t, 256> memory;

  struct Case {
    const char* case_name;
    std::uint32_t declared;
    bool null;
    const char* message;
  };
  // Runs the same three cases against any export that fills a sized record. Each caller wraps its
  // export in a lambda taking an untyped pointer. For a status of 128 bytes the cases are null
  // with 128, then real memory declared as 127 and as 129.
  auto check = [&](const std::string& name, auto call, std::uint32_t size) {
    const Case cases[] = {
        {"null", size, true, "output is null"},
        {"short", size - 1, false, "output has the wrong structure size"},
        {"long", size + 1, false, "output has the wrong structure size"},
    };
    for (const Case& c : cases) {
      memory.fill(0xab);
      // The null case declares the right size, so that it is refused for the pointer and not for
      // the size.
      void* out = c.null ? nullptr : memory.data();
      // Handle 0: the output is refused before the handle.
      ASSERT_EQ(call(0, out, c.declared, &error), 1) << name << " " << c.case_name;
      const ReportedError reported = take_reported(error);
      EXPECT_EQ(reported.message, name + " " + c.message) << c.case_name;
      EXPECT_EQ(reported.code, "invalid_argument");
      // With a wrong size the export cannot tell how much memory it was given, so it must not
      // write even the initial contents. With the right size and a bad handle it does write them,
      // as the checks at the end of this test show.
      for (std::uint8_t byte : memory) ASSERT_EQ(byte, 0xab) << name << " " << c.case_name;
    }
  };
  check(
      "database status",
      [&](std::uint64_t h, void* out, std::uint32_t size, TessoraDbErrorV1* e) {
        return tessoradb_database_status_v1(h, static_cast<TessoraDbDatabaseStatusV1*>(out), size,
                                            e);
      },
      128);
  // Setting a policy answers with a status record as well, so its refusals carry the same
  // "database status" prefix as the export above.
  check(
      "database status",
      [&](std::uint64_t h, void* out, std::uint32_t size, TessoraDbErrorV1* e) {
        return tessoradb_database_set_sync_policy_v1(
            h, &policy, static_cast<TessoraDbDatabaseStatusV1*>(out), size, e);
      },
      128);
  check(
      "sync result",
      [&](std::uint64_t h, void* out, std::uint32_t size, TessoraDbErrorV1* e) {
        return tessoradb_database_sync_v1(h, static_cast<TessoraDbSyncResultV1*>(out), size, e);
      },
      184);
  check(
      "conflict resolution",
      [&](std::uint64_t h, void* out, std::uint32_t size, TessoraDbErrorV1* e) {
        return tessoradb_database_resolve_conflict_v1(
            h, static_cast<TessoraDbConflictResolutionV1*>(out), size, e);
      },
      72);

  // The count is a plain integer without a declared size, so null is the only bad output to try.
  // The handle is a live one this time.
  EXPECT_EQ(tessoradb_database_clear_quarantine_records_v1(database, nullptr, &error), 1);
  EXPECT_EQ(take_reported(error).message, "quarantine count output is null");
  std::uint64_t cleared = 7;
  // The count starts at 7, so the 0 read afterwards can only have been written by the refused
  // call.
  EXPECT_EQ(tessoradb_database_clear_quarantine_records_v1(database + 1000, &cleared, &error), 1);
  EXPECT_EQ(take_reported(error).message, "database handle is invalid or released");
  EXPECT_EQ(cleared, 0u);

  // A null error record is allowed: the answer alone.
  TessoraDbSyncResultV1 result;
  // The result is passed uninitialised with handle 0. The refused call still sets it up, including
  // the size and version of the error record embedded in it, and so the release below has
  // something valid to work on.
  EXPECT_EQ(tessoradb_database_sync_v1(0, &result, sizeof result, nullptr), 1);
  EXPECT_EQ(result.size, 184u);
  EXPECT_EQ(result.outcome, 0u);
  EXPECT_EQ(result.error.size, 96u);
  EXPECT_EQ(result.error.version, 1u);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
}

TEST_F(DatabaseSyncExports, AnOpenTransactionRefusesEverythingButStatus) {
  const std::uint64_t database = open("a");
  run_sql(database, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t transaction = 0;
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, TESSORADB_TRANSACTION_DEFERRED_V1,
                                                    &transaction, &error),
            0)
      << take_reported(error).message;
  auto answers = every_export(database);
  EXPECT_EQ(answers[0].second.code, 0);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    expect_refused(answers[i].second, answers[i].first, "database has an active transaction",
                   "invalid_state", 1);
  }
  // Nothing was synchronised meanwhile.
  TessoraDbDatabaseStatusV1 status;
  ASSERT_EQ(status_of(database, status).code, 0);
  EXPECT_EQ(status.has_base_revision, 0u);
  EXPECT_GT(status.pending_commits, 0u);
  // Releasing the transaction without a commit is enough to end it. The sync that was refused a
  // moment ago now publishes the table created before the transaction began.
  ASSERT_EQ(tessoradb_transaction_release_v1(transaction, &error), 0);
  TessoraDbSyncResultV1 result;
  ASSERT_EQ(sync_of(database, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
}

// A sync or resolution refused once its database's driver is paused (here
// for an open transaction) resumes it all the same: the driver publishes
// the next write on its own.
TEST_F(DatabaseSyncExports, ARefusalAfterThePauseLetsTheDriverRunAgain) {
  // Opened directly, because the fixture's open() makes databases without automatic syncing and
  // this test needs a running driver. The handle is added to opened_ by hand for TearDown.
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t database = 0;
  const std::string path = (dir_.path() / "automatic").string();
  ASSERT_EQ(tessoradb_open_v1(text_slice(path), remote_, &options, &database, &error), 0)
      << take_reported(error).message;
  opened_.push_back(database);
  std::uint64_t transaction = 0;
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, TESSORADB_TRANSACTION_DEFERRED_V1,
                                                    &transaction, &error),
            0)
      << take_reported(error).message;
  TessoraDbSyncResultV1 result;
  expect_refused(sync_of(database, result), "sync", "database has an active transaction",
                 "invalid_state", 1);
  TessoraDbConflictResolutionV1 resolution;
  expect_refused(resolve_of(database, resolution), "resolve", "database has an active transaction",
                 "invalid_state", 1);
  ASSERT_EQ(tessoradb_transaction_release_v1(transaction, &error), 0);
  run_sql(database, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  TessoraDbDatabaseStatusV1 status;
  // The test makes no sync call after the refusals, so only the driver can bring the pending
  // commits down to 0. Had either refusal left it paused, the new table would stay pending until
  // the wait gives up.
  EXPECT_TRUE(wait_for([&] {
    return status_of(database, status).code == 0 && status.pending_commits == 0 &&
           status.has_base_revision == 1;
  })) << "the driver stayed paused";
}

TEST_F(DatabaseSyncExports, ADatabaseWithoutARemoteCannotSynchronise) {
  const std::uint64_t local = open("local", false);
  TessoraDbSyncResultV1 result;
  expect_refused(sync_of(local, result), "sync", "database has no remote", "remote_required", 1);
  // Both fields are as the initial record has them: the failure is reported through the error
  // argument and not also inside the result.
  EXPECT_EQ(result.outcome, 0u);
  EXPECT_EQ(result.error.error_class, 0u);
  TessoraDbConflictResolutionV1 resolution;
  const Answer resolved = resolve_of(local, resolution);
  EXPECT_EQ(resolved.code, 1);
  EXPECT_EQ(resolved.error.code, "remote_required");
  std::uint64_t cleared = 7;
  // Quarantine records belong to the database itself, so clearing them needs no remote. The call
  // succeeds and replaces the 7 with 0.
  ASSERT_EQ(clear_of(local, cleared).code, 0);
  EXPECT_EQ(cleared, 0u);
}

// ---- Calls from where they must not wait ----

struct OwnHookCalls {
  // Guards the database handle and the answers. The three atomics pass the turn between the
  // threads: the hook sets entered, the test takes the entry lock and sets entry_locked, and the
  // hook makes its calls and sets done.
  std::mutex mutex;
  std::uint64_t database = 0;
  std::atomic<bool> entered{false};
  // Set while the test holds the database's entry lock, as a close waiting
  // for the hook's driver would.
  std::atomic<bool> entry_locked{false};
  std::atomic<bool> done{false};
  std::vector<std::pair<std::string, Answer>> answers;
};

// Makes every call under test from inside the hook while another thread holds the database's entry
// lock. The result handed to the hook is released on each run, also on those that do nothing else.
void call_own_database(void* user_data, TessoraDbSyncResultV1* result) {
  auto& calls = *static_cast<OwnHookCalls*>(user_data);
  tessoradb_sync_result_release_v1(result);
  // Only the first run goes on. The exchange marks the hook as entered and tells in the same step
  // whether an earlier run already had.
  if (calls.entered.exchange(true)) return;
  std::uint64_t database = 0;
  {
    // The test keeps this mutex locked while it opens the database, so a hook that runs early
    // waits here until the handle has been written.
    std::lock_guard lock(calls.mutex);
    database = calls.database;
  }
  // If the test never gets as far as locking the entry, the hook gives up after 30 seconds. Then
  // done stays false and the test's own wait fails.
  if (!wait_for([&] { return calls.entry_locked.load(); })) return;
  auto answers = every_export(database);
  // Classifying SQL on the database waits for the same lock.
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  const std::string sql = "SELECT 1";
  std::uint32_t kind = 0;
  std::uint32_t parameters = 0;
  std::uint64_t rows = 0;
  Answer classified;
  classified.code = tessoradb_database_statement_kind_v1(database, text_slice(sql), &kind, &error);
  classified.error = take_reported(error);
  answers.emplace_back("statement kind", classified);
  classified.code = tessoradb_database_statement_metadata_v1(database, text_slice(sql), &kind,
                                                             &parameters, &rows, &error);
  classified.error = take_reported(error);
  answers.emplace_back("statement metadata", classified);
  // The answers are stored before done is set, both under the mutex. Once the test has seen done
  // and locked the mutex, it reads a complete list.
  std::lock_guard lock(calls.mutex);
  calls.answers = std::move(answers);
  calls.done.store(true);
}

TEST(DatabaseSyncHook, EveryExportIsRefusedToTheDatabasesOwnHookWithoutWaiting) {
  test::ScratchDirectory dir;
  const std::string path = (dir.path() / "db").string();
  const std::uint64_t remote = directory_remote(dir.path() / "bucket");
  ASSERT_NE(remote, 0u);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);

  OwnHookCalls calls;
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  // The options keep their initial policy, which is automatic, so the driver's own first cycle
  // runs the hook without a sync call from the test.
  options.on_sync = call_own_database;
  options.on_sync_user_data = &calls;
  {
    // The hook may run before the handle is known.
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(tessoradb_open_v1(text_slice(path), remote, &options, &calls.database, &error), 0)
        << take_reported(error).message;
  }
  ASSERT_TRUE(wait_for([&] { return calls.entered.load(); })) << "the hook never ran";
  {
    // A refusal that waited for the entry lock would never come.
    auto entry = abi::database_registry().lookup(calls.database);
    ASSERT_TRUE(entry);
    auto held = (*entry)->lock("database");
    ASSERT_TRUE(held);
    calls.entry_locked.store(true);
    // The check has to be made before this block ends, while the entry lock is still held. A call
    // that waited for the lock would finish after the block, and then a later check could not tell
    // the difference.
    EXPECT_TRUE(wait_for([&] { return calls.done.load(); })) << "the hook's calls waited";
  }
  // Waited for again now that the lock is free: calls that were stuck on it can finish here, so
  // the hook is no longer writing the answers when they are read.
  ASSERT_TRUE(wait_for([&] { return calls.done.load(); }));
  {
    std::lock_guard lock(calls.mutex);
    // Five from every_export, plus the statement kind and the statement metadata.
    ASSERT_EQ(calls.answers.size(), 7u);
    for (const auto& [call, answer] : calls.answers) {
      expect_refused(answer, call,
                     "a database cannot be used from inside its own synchronisation hook",
                     "invalid_state", 1);
    }
  }
  // Outside the hook the same database answers.
  TessoraDbDatabaseStatusV1 status;
  EXPECT_EQ(status_of(calls.database, status).code, 0);
  EXPECT_EQ(tessoradb_database_close_v1(calls.database, &error), 0);
  EXPECT_EQ(tessoradb_database_release_v1(calls.database, &error), 0);
  close_remote(remote);
}

// Closes and releases with both steps checked, unlike the fixture's TearDown, since the callers
// know that the handle is still open.
void close_database(std::uint64_t database) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_database_close_v1(database, &error), 0) << take_reported(error).message;
  EXPECT_EQ(tessoradb_database_release_v1(database, &error), 0);
}

// A process is killed right after its publication won the head swap, before
// its database took note of it. Another database publishes over it and a
// collection retires that revision. Back, the first database's sync meets a
// conflict; resolving it finds its own transactions already published: none
// is applied twice or set aside while present.
TEST(DatabaseSyncAfterACrash, APublicationThatWonIsNotAppliedAgainOnceItsRevisionIsRetired) {
  test::ScratchDirectory dir;
  const fs::path bucket = dir.path() / "bucket";
  fs::create_directories(bucket);
  // The child opens nothing the parent holds: all of its handles are its own.
  const int status = test::exit_status_of_child([&] {
    auto files = runtime::FilesystemBucketStorage::open(bucket);
    if (!files) return 2;
    auto scripted = std::make_shared<test::ScriptedBucket>(
        std::shared_ptr<runtime::BucketStorage>(std::move(*files)));
    scripted->after_each([&](const test::BucketCall& call) {
      // The bucket starts out empty, so a head that can be read after a swap means that the swap
      // took effect. _exit ends the process without running destructors, so the database gets no
      // chance to record its publication.
      if (call.operation == test::BucketOperation::HeadSwap && scripted->inner().head_get()) {
        ::_exit(0);
      }
    });
    interface::test_hosts::BucketHost host(scripted);
    TessoraDbRuntimeBucketAdapterV1 adapter = host.table();
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t remote = 0;
    if (tessoradb_remote_from_storage_v1(&adapter, nullptr, &remote, &error) != 0) return 3;
    const std::uint64_t a = open_manual(dir.path() / "a", remote);
    run_sql(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    // The id is left out on purpose for the check at the end: an insert applied a second time
    // would get a new id and succeed, so it would show up as an extra row and not as a key
    // conflict.
    run_sql(a, "INSERT INTO t(v) VALUES ('a1')");
    run_sql(a, "INSERT INTO t(v) VALUES ('a2')");
    TessoraDbSyncResultV1 result;
    (void)sync_of(a, result);
    return 4;  // the sync ended without a won swap
  });
  ASSERT_EQ(status, 0);

  // The others reach the same directory through a host's callbacks, so that
  // the collection's copy and the resolution's reading of it pass them too.
  auto scripted = std::make_shared<test::ScriptedBucket>(std::shared_ptr<runtime::BucketStorage>(
      runtime::FilesystemBucketStorage::open(bucket).value()));
  interface::test_hosts::BucketHost host(scripted);
  TessoraDbRuntimeBucketAdapterV1 adapter = host.table();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t remote = 0;
  ASSERT_EQ(tessoradb_remote_from_storage_v1(&adapter, nullptr, &remote, &error), 0)
      << take_reported(error).message;
  // A new database opens on the bucket's head.
  const std::uint64_t b = open_manual(dir.path() / "b", remote);
  // The condition "1" counts all rows. Finding a1 and a2 in a database that never saw the child
  // proves that the publication reached the bucket.
  ASSERT_EQ(count_rows(b, "1"), 2) << "the killed publication won";
  TessoraDbSyncResultV1 result;
  // Two more publications put the killed process's revision two steps behind the head, where
  // keeping only the last one no longer covers it.
  for (const char* value : {"b1", "b2"}) {
    run_sql(b, std::string("INSERT INTO t(v) VALUES ('") + value + "')");
    ASSERT_EQ(sync_of(b, result).code, 0);
    ASSERT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
    EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  }
  TessoraDbRetentionPolicyV1 policy;
  tessoradb_retention_policy_init_v1(&policy);
  policy.keep_last = 1;
  policy.collect_at = 2;
  TessoraDbCollectionReportV1 report;
  tessoradb_collection_report_init_v1(&report);
  ASSERT_EQ(tessoradb_remote_collect_v1(remote, &policy, &report, sizeof report, &error), 0)
      << take_reported(error).message;
  ASSERT_EQ(report.collection_flag, 0u);
  // Listed through the inner storage, so that the test looks at the bucket directly and not
  // through the host's callbacks.
  const auto copies =
      scripted->inner().list(runtime::BucketPrefix::parse(std::string_view("retired/")).value());
  ASSERT_TRUE(copies);
  EXPECT_EQ(copies->size(), 1u) << "a copy of the killed client's retired revision";

  // Reopens the directory the killed process left behind. Its database still counts its commits as
  // unpublished, while the head has moved on to b2's revision, hence the conflict.
  const std::uint64_t a = open_manual(dir.path() / "a", remote);
  ASSERT_EQ(sync_of(a, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_CONFLICT_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  TessoraDbConflictResolutionV1 resolution;
  const Answer resolved = resolve_of(a, resolution);
  ASSERT_EQ(resolved.code, 0) << resolved.error.message;
  // The first attach's settings, the table and the two rows.
  EXPECT_EQ(list_texts(resolution.first_transaction_ids).size(), 4u);
  // Nothing was replayed and nothing set aside: all four transactions were recognised as
  // published, even though their revision has been retired.
  EXPECT_TRUE(list_texts(resolution.second_transaction_ids).empty());
  EXPECT_TRUE(list_texts(resolution.quarantined_transaction_ids).empty());
  EXPECT_EQ(resolution.third_transaction_ids, 0u);
  EXPECT_EQ(tessoradb_conflict_resolution_release_v1(&resolution), 0);
  // Each value must be there exactly once. A replay of a1 would make its count 2, and a lost row
  // would make it 0; the total of 4 rules out any other row.
  for (const char* value : {"a1", "a2", "b1", "b2"}) {
    EXPECT_EQ(count_rows(a, std::string("v = '") + value + "'"), 1) << value;
  }
  EXPECT_EQ(count_rows(a, "1"), 4);
  ASSERT_EQ(sync_of(a, result).code, 0);
  // After the resolution the database is level with the bucket's head and has nothing pending, so
  // there is nothing to publish again.
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_UNCHANGED_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);

  close_database(a);
  close_database(b);
  close_remote(remote);
}

// A database over a host's bucket that can call back into the interface
// from inside its callbacks and fail its head reads.
class DatabaseOverHostBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every bucket call passes through the scripted layer, where a test can run code before it or
    // make it fail. The storage underneath is in memory and starts empty for each test.
    scripted_ = std::make_shared<test::ScriptedBucket>(
        std::make_shared<runtime::MemoryBucketStorage>());
    host_ = std::make_unique<interface::test_hosts::BucketHost>(scripted_);
    TessoraDbRuntimeBucketAdapterV1 adapter = host_->table();
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    ASSERT_EQ(tessoradb_remote_from_storage_v1(&adapter, nullptr, &remote_, &error), 0)
        << take_reported(error).message;
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    // Without a driver, the bucket calls a test's script sees after SetUp come from the test's own
    // actions, until a test turns on automatic syncing itself.
    options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
    const std::string path = (dir_.path() / "db").string();
    ASSERT_EQ(tessoradb_open_v1(text_slice(path), remote_, &options, &database_, &error), 0)
        << take_reported(error).message;
  }

  void TearDown() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    // Checked here, as no test of this fixture closes its database itself. The remote is closed
    // before the members are destroyed, so the host and its storage are still there for any call
    // that the closing makes.
    EXPECT_EQ(tessoradb_database_close_v1(database_, &error), 0) << take_reported(error).message;
    EXPECT_EQ(tessoradb_database_release_v1(database_, &error), 0);
    close_remote(remote_);
  }

  test::ScratchDirectory dir_;
  std::shared_ptr<test::ScriptedBucket> scripted_;
  std::unique_ptr<interface::test_hosts::BucketHost> host_;
  std::uint64_t remote_ = 0;
  std::uint64_t database_ = 0;
};

// The host's table has no collector lock, so a cleaning head over it may
// belong to a live collector: the sync defers, naming the recovery the host
// may call once it knows the collector is gone, and never ends the tenure.
TEST_F(DatabaseOverHostBucket, ACleaningTenureIsLeftToTheHostsRecovery) {
  run_sql(database_, "CREATE TABLE t(v INTEGER)");
  TessoraDbSyncResultV1 result;
  ASSERT_EQ(sync_of(database_, result).code, 0);
  ASSERT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);

  // Working on the inner storage keeps the test's own reads and its swap out of the scripted
  // layer.
  runtime::BucketStorage& bucket = scripted_->inner();
  const runtime::Bytes open_bytes = bucket.head_get().value();
  // Only the state is changed and the rest of the head is kept, so that the bucket looks as it
  // would while a collector is at work on this same revision.
  runtime::Head head = runtime::wire_records::decode_head(open_bytes).value();
  head.state = runtime::HeadState::Cleaning;
  const runtime::Bytes cleaning = runtime::wire_records::encode_head(head).value();
  // The swap names the bytes it expects to replace, so it would not take effect if the head had
  // changed since it was read.
  ASSERT_TRUE(bucket.head_swap(std::span<const std::uint8_t>(open_bytes), cleaning).value());

  run_sql(database_, "INSERT INTO t VALUES (1)");
  const Answer deferred = sync_of(database_, result);
  ASSERT_NE(deferred.code, 0);
  EXPECT_EQ(deferred.error.message, "remote head is in a cleaning tenure");
  EXPECT_EQ(deferred.error.code, "temporarily_unavailable");
  EXPECT_EQ(deferred.error.hint,
            "Retry once the collection ends, or call "
            "tessoradb_remote_recover_abandoned_collection_v1 if its collector stopped.");
  // The head is byte for byte what the test put there: the refused sync neither ended the tenure
  // nor changed anything else in the head.
  EXPECT_EQ(bucket.head_get().value(), cleaning);

  TessoraDbCollectionReportV1 report;
  tessoradb_collection_report_init_v1(&report);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(
      tessoradb_remote_recover_abandoned_collection_v1(remote_, &report, sizeof report, &error), 0)
      << take_reported(error).message;
  // Once the recovery has ended the tenure, the insert that was pending all along is published by
  // an ordinary sync.
  ASSERT_EQ(sync_of(database_, result).code, 0);
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
}

TEST_F(DatabaseOverHostBucket, EveryExportIsRefusedInsideAStorageCallback) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Answer>> answers;
  std::atomic<bool> called{false};
  scripted_->before_each([&](const test::BucketCall& call) {
    // The operation is tested first, so other bucket calls do not use up the single turn. After
    // the first head read, the exchange lets the remaining ones pass without nesting.
    if (call.operation != test::BucketOperation::HeadGet || called.exchange(true)) return;
    auto seen = every_export(database_);
    std::lock_guard lock(mutex);
    answers = std::move(seen);
  });
  // The sync holds the database's entry lock while the bucket is read.
  TessoraDbSyncResultV1 result;
  // A nested call that waited for the entry lock would never return, because the sync holding the
  // lock is itself waiting for this callback to end.
  const Answer synced = unless_hung([&] { return sync_of(database_, result); });
  EXPECT_EQ(synced.code, 0) << synced.error.message;
  // The refused calls leave the sync around them undisturbed: it goes on after the callback and
  // finds nothing to do.
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_UNCHANGED_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  // The script refers to local variables of this test, so it is removed before they go away and
  // before TearDown makes further calls.
  scripted_->before_each({});
  ASSERT_TRUE(called.load()) << "the sync read no head";
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& [call, answer] : answers) {
    expect_refused(answer, call, "recursive application call from a storage callback is refused",
                   "invalid_state", 1);
  }
}

// A manual policy set while the driver's cycle is reading the bucket waits
// for that cycle to end: it answers the state it leads to, not the cycle.
TEST_F(DatabaseOverHostBucket, AManualPolicySetDuringACycleAnswersManual) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool go = false;
  scripted_->before_each([&](const test::BucketCall& call) {
    if (call.operation != test::BucketOperation::HeadGet) return;
    std::unique_lock lock(mutex);
    // Only the first head read is held up; later ones find reading already set and pass. Waiting
    // on the condition gives up the mutex, so the test can take it to set go. The 60 second limit
    // keeps a failed test from blocking the driver for good.
    if (reading) return;
    reading = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
  });
  TessoraDbSyncPolicyV1 policy;
  tessoradb_sync_policy_init_v1(&policy);
  policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
  TessoraDbDatabaseStatusV1 status;
  ASSERT_EQ(set_policy_of(database_, &policy, status).code, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reading; }))
        << "the driver began no cycle";
  }
  policy.mode = TESSORADB_SYNC_MANUAL_V1;
  TessoraDbDatabaseStatusV1 manual;
  Answer answered;
  // The call needs a thread of its own: it does not answer until the cycle ends, and the cycle
  // ends only after this thread has set go.
  std::thread setter([&] { answered = set_policy_of(database_, &policy, manual); });
  // Time for the policy to be installed while the cycle still runs; were it
  // later, the cycle would already have ended and the case still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the callback cannot test the flag and then miss the notification
    // before it starts waiting.
    go = true;
  }
  changed.notify_all();
  // The join comes before the answer and the record are read, as the other thread writes both.
  setter.join();
  scripted_->before_each({});
  ASSERT_EQ(answered.code, 0) << answered.error.message;
  EXPECT_EQ(manual.sync_state, 1u);  // manual
  TessoraDbDatabaseStatusV1 after;
  // Asks once more to show that the manual state lasts and was not just what the call happened to
  // answer.
  ASSERT_EQ(status_of(database_, after).code, 0);
  EXPECT_EQ(after.sync_state, 1u);
}

TEST_F(DatabaseOverHostBucket, ASyncThatFailsIsTheExportsFailureAndTheDatabaseRecovers) {
  run_sql(database_, "CREATE TABLE t(id INTEGER PRIMARY KEY)");
  // Makes the first head read fail and no other, so the second sync below gets through without a
  // change to the script.
  scripted_->fail_call(test::BucketOperation::HeadGet, 1,
                       {runtime::ErrorKind::Unavailable, "host busy"});
  TessoraDbSyncResultV1 result;
  const Answer failed = sync_of(database_, result);
  EXPECT_EQ(failed.code, 1);
  // Looks for the host's text within the message, which leaves the library free to put its own
  // words around it.
  EXPECT_NE(failed.error.message.find("host busy"), std::string::npos) << failed.error.message;
  EXPECT_EQ(failed.error.error_class, 2u);
  // The record keeps its initial contents, its embedded error empty.
  EXPECT_EQ(result.outcome, 0u);
  EXPECT_EQ(result.error.size, 96u);
  EXPECT_EQ(result.error.error_class, 0u);
  // The embedded error owns no message, so the result holds nothing that the caller would lose by
  // using the record again.
  EXPECT_EQ(result.error.message.token, 0u);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);

  // Nothing was lost: the next sync publishes the pending commit.
  const Answer retried = sync_of(database_, result);
  ASSERT_EQ(retried.code, 0) << retried.error.message;
  EXPECT_EQ(result.outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::database_sync
