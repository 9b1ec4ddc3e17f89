// Local reads and commits answer from local storage while a synchronisation
// talks to the bucket: a host's bucket call is held on a latch until the
// test lets it go, and meanwhile reads and commits on the same database
// complete. Automatic and explicit syncs, publishing and following.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/abi/owner_entries.hpp"
#include "interface/busy_database_owner.hpp"
#include "interface/forwarding_hosts.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::local_calls_during_bucket_io {
namespace {

using test::BucketOperation;

// Holds the first bucket call of the armed operation until `release`; every
// other call passes.
class BucketLatch {
 public:
  explicit BucketLatch(test::ScriptedBucket& bucket) : bucket_(bucket) {
    bucket_.before_each([this](const test::BucketCall& call) { hold(call); });
  }
  ~BucketLatch() {
    release();
    bucket_.before_each(nullptr);
  }
  BucketLatch(const BucketLatch&) = delete;
  BucketLatch& operator=(const BucketLatch&) = delete;

  void arm(BucketOperation operation) {
    const std::lock_guard lock(mutex_);
    armed_ = operation;
    held_ = false;
    released_ = false;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    armed_.reset();
    changed_.notify_all();
  }

 private:
  void hold(const test::BucketCall& call) {
    std::unique_lock lock(mutex_);
    if (!armed_ || call.operation != *armed_ || held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

  test::ScriptedBucket& bucket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<BucketOperation> armed_;
  bool held_ = false;
  bool released_ = false;
};

void expect_ok(std::int32_t code, TessoraDbErrorV1& error, const std::string& what) {
  const ReportedError reported = take_reported(error);
  EXPECT_EQ(code, 0) << what << ": " << reported.message;
}

// The calls a host makes, on a database handle or a connection handle.
struct Owner {
  std::uint64_t handle = 0;
  bool connection = false;

  void insert(const std::string& value) const {
    execute("INSERT INTO t(v) VALUES ('" + value + "')");
  }

  void execute(const std::string& sql) const {
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::int32_t code =
        unless_hung([&] {
          return connection ? tessoradb_connection_execute_v1(handle, text_slice(sql), nullptr,
                                                              &result, sizeof result, &error)
                            : tessoradb_database_execute_v1(handle, text_slice(sql), nullptr,
                                                            &result, sizeof result, &error);
        });
    expect_ok(code, error, sql);
  }

  // The rows of t, or -1 when the query failed (with a test failure).
  std::int64_t rows() const {
    const std::string sql = "SELECT count(*) FROM t";
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    const std::int32_t code = unless_hung([&] {
      return connection ? tessoradb_connection_query_v1(handle, text_slice(sql), nullptr, &rows,
                                                        &error)
                        : tessoradb_database_query_v1(handle, text_slice(sql), nullptr, &rows,
                                                      &error);
    });
    expect_ok(code, error, sql);
    if (code != 0) return -1;
    TessoraDbValueV1 value;
    tessoradb_value_init_v1(&value);
    EXPECT_EQ(tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), 0);
    EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
    return value.integer_value;
  }
};

// Two databases over one host bucket, each with a connection of its own.
class LocalCallsDuringBucketIo : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_ = std::make_shared<test::ScriptedBucket>(
        std::make_shared<runtime::MemoryBucketStorage>());
    host_ = std::make_unique<interface::test_hosts::BucketHost>(scripted_);
    const TessoraDbRuntimeBucketAdapterV1 adapter = host_->table();
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    ASSERT_EQ(tessoradb_remote_from_storage_v1(&adapter, nullptr, &remote_, &error), 0)
        << take_reported(error).message;
    latch_ = std::make_unique<BucketLatch>(*scripted_);
  }

  void TearDown() override {
    latch_.reset();
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    for (const Owner& connection : connections_) {
      EXPECT_EQ(tessoradb_connection_close_v1(connection.handle, &error), 0)
          << take_reported(error).message;
      EXPECT_EQ(tessoradb_connection_release_v1(connection.handle, &error), 0);
    }
    for (const Owner& database : databases_) {
      EXPECT_EQ(tessoradb_database_close_v1(database.handle, &error), 0)
          << take_reported(error).message;
      EXPECT_EQ(tessoradb_database_release_v1(database.handle, &error), 0);
    }
    close_remote(remote_);
  }

  Owner open(const char* name, std::uint32_t mode) {
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.sync_policy.mode = mode;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string path = (dir_.path() / name).string();
    Owner database;
    EXPECT_EQ(tessoradb_open_v1(text_slice(path), remote_, &options, &database.handle, &error), 0)
        << take_reported(error).message;
    databases_.push_back(database);
    return database;
  }

  Owner connect(const Owner& database) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    Owner connection{0, true};
    EXPECT_EQ(tessoradb_database_connect_v1(database.handle, nullptr, &connection.handle, &error),
              0)
        << take_reported(error).message;
    connections_.push_back(connection);
    return connection;
  }

  static TessoraDbDatabaseStatusV1 status(const Owner& database) {
    TessoraDbDatabaseStatusV1 status;
    tessoradb_database_status_init_v1(&status);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    expect_ok(tessoradb_database_status_v1(database.handle, &status, sizeof status, &error), error,
              "status");
    return status;
  }

  // The outcome of an explicit sync.
  static std::uint32_t sync(const Owner& database) {
    TessoraDbSyncResultV1 result;
    tessoradb_sync_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    expect_ok(tessoradb_database_sync_v1(database.handle, &result, sizeof result, &error), error,
              "sync");
    const std::uint32_t outcome = result.outcome;
    EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
    return outcome;
  }

  // Runs `sql` in a transaction begun and committed on the database handle.
  static void in_transaction(const Owner& database, const std::string& sql) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t transaction = 0;
    expect_ok(tessoradb_database_transaction_begin_v1(
                  database.handle, TESSORADB_TRANSACTION_IMMEDIATE_V1, &transaction, &error),
              error, "begin");
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    expect_ok(tessoradb_transaction_execute_v1(transaction, text_slice(sql), nullptr, &result,
                                               sizeof result, &error),
              error, sql);
    expect_ok(tessoradb_transaction_commit_v1(transaction, &error), error, "commit");
    expect_ok(tessoradb_transaction_release_v1(transaction, &error), error, "release");
  }

  // Waits for the automatic sync to have published everything; a hang
  // guard, not a measurement.
  static void wait_until_published(const Owner& database) {
    const auto give_up = std::chrono::steady_clock::now() + kHungAfter;
    while (status(database).pending_commits != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "automatic sync never published";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  test::ScratchDirectory dir_;
  std::shared_ptr<test::ScriptedBucket> scripted_;
  std::unique_ptr<interface::test_hosts::BucketHost> host_;
  std::unique_ptr<BucketLatch> latch_;
  std::uint64_t remote_ = 0;
  std::vector<Owner> databases_;
  std::vector<Owner> connections_;
};

// An automatic publication held at each of its bucket steps: reads and
// commits on the database and on its connection go on meanwhile, and what
// they committed is published once the bucket answers.
TEST_F(LocalCallsDuringBucketIo, AnAutomaticPublicationHoldsNothingLocal) {
  struct Row {
    const char* name;
    BucketOperation held;
  };
  for (const Row row : {Row{"put", BucketOperation::Put}, Row{"swap", BucketOperation::HeadSwap}}) {
    SCOPED_TRACE(row.name);
    const Owner a = open(row.name, TESSORADB_SYNC_AUTOMATIC_V1);
    const Owner on_a = connect(a);
    // The second database opens on what the first one published.
    a.execute("CREATE TABLE IF NOT EXISTS t(v TEXT)");
    ASSERT_NO_FATAL_FAILURE(wait_until_published(a));
    const std::int64_t before = a.rows();

    latch_->arm(row.held);
    on_a.insert("published while held");
    latch_->wait_until_held();
    EXPECT_EQ(a.rows(), before + 1);
    a.insert("on the database");
    on_a.insert("on the connection");
    EXPECT_EQ(a.rows(), before + 3);
    EXPECT_EQ(on_a.rows(), before + 3);
    latch_->release();

    ASSERT_NO_FATAL_FAILURE(wait_until_published(a));
    EXPECT_EQ(a.rows(), before + 3);
  }
}

// An explicit sync publishing, held at each of its bucket steps: the
// database handle it was called on and its connection read and commit
// meanwhile, a transaction on the handle included. The sync publishes what
// it froze; what was committed meanwhile stays pending and the next sync
// publishes it.
TEST_F(LocalCallsDuringBucketIo, AnExplicitPublicationHoldsNothingLocal) {
  struct Row {
    const char* name;
    BucketOperation held;
  };
  for (const Row row : {Row{"put", BucketOperation::Put}, Row{"swap", BucketOperation::HeadSwap}}) {
    SCOPED_TRACE(row.name);
    const Owner a = open(row.name, TESSORADB_SYNC_MANUAL_V1);
    const Owner on_a = connect(a);
    // The second database opens on what the first one published.
    a.execute("CREATE TABLE IF NOT EXISTS t(v TEXT)");
    ASSERT_NE(sync(a), TESSORADB_SYNC_CONFLICT_V1);
    ASSERT_EQ(status(a).pending_commits, 0u);
    const std::int64_t before = a.rows();

    on_a.insert("published while held");
    latch_->arm(row.held);
    std::uint32_t outcome = 0;
    std::thread syncing([&] { outcome = sync(a); });
    latch_->wait_until_held();
    EXPECT_EQ(a.rows(), before + 1);
    a.insert("on the database");
    on_a.insert("on the connection");
    in_transaction(a, "INSERT INTO t(v) VALUES ('in a transaction')");
    EXPECT_EQ(a.rows(), before + 4);
    EXPECT_EQ(on_a.rows(), before + 4);
    EXPECT_EQ(status(a).pending_commits, 4u);
    latch_->release();
    syncing.join();

    EXPECT_EQ(outcome, TESSORADB_SYNC_PUBLISHED_V1);
    EXPECT_EQ(status(a).pending_commits, 3u);
    EXPECT_EQ(a.rows(), before + 4);
    EXPECT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
    EXPECT_EQ(status(a).pending_commits, 0u);
  }
}

// Two explicit syncs of one database take turns: the second, called while
// the first is held at the bucket, waits for it without holding anything
// the database's calls need, then publishes what was committed meanwhile.
TEST_F(LocalCallsDuringBucketIo, ASecondExplicitSyncWaitsForTheFirst) {
  const Owner a = open("a", TESSORADB_SYNC_MANUAL_V1);
  a.execute("CREATE TABLE t(v TEXT)");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);

  a.insert("first");
  latch_->arm(BucketOperation::Put);
  std::uint32_t first = 0;
  std::thread first_sync([&] { first = sync(a); });
  latch_->wait_until_held();
  a.insert("second");
  std::uint32_t second = 0;
  std::thread second_sync([&] { second = sync(a); });
  // Whether or not the second sync has reached its turn yet, the handle
  // answers.
  EXPECT_EQ(a.rows(), 2);
  a.insert("third");
  latch_->release();
  first_sync.join();
  second_sync.join();

  EXPECT_EQ(first, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(second, TESSORADB_SYNC_PUBLISHED_V1);
  // The third commit may have come after the second sync froze its prefix.
  EXPECT_LE(status(a).pending_commits, 1u);
  EXPECT_NE(sync(a), TESSORADB_SYNC_CONFLICT_V1);
  EXPECT_EQ(status(a).pending_commits, 0u);
  EXPECT_EQ(a.rows(), 3);
}

// A transaction begun on the handle while an explicit sync is held at the
// bucket and still open when the bucket answers: the publication cannot be
// applied under it, so the sync fails and the runtime keeps the
// publication. Nothing is lost: once the transaction commits, the next
// sync applies the kept publication and publishes the transaction.
TEST_F(LocalCallsDuringBucketIo, ATransactionOpenAtTheApplyFailsTheSyncAndLosesNothing) {
  const Owner a = open("a", TESSORADB_SYNC_MANUAL_V1);
  a.execute("CREATE TABLE t(v TEXT)");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
  a.insert("published while held");
  latch_->arm(BucketOperation::Put);
  std::int32_t code = -1;
  std::string message;
  std::thread syncing([&] {
    TessoraDbSyncResultV1 result;
    tessoradb_sync_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    code = tessoradb_database_sync_v1(a.handle, &result, sizeof result, &error);
    message = take_reported(error).message;
    EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  });
  latch_->wait_until_held();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t transaction = 0;
  expect_ok(tessoradb_database_transaction_begin_v1(a.handle, TESSORADB_TRANSACTION_IMMEDIATE_V1,
                                                    &transaction, &error),
            error, "begin");
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  const std::string sql = "INSERT INTO t(v) VALUES ('in the open transaction')";
  expect_ok(tessoradb_transaction_execute_v1(transaction, text_slice(sql), nullptr, &result,
                                             sizeof result, &error),
            error, sql);
  latch_->release();
  syncing.join();

  EXPECT_EQ(code, 1);
  EXPECT_EQ(message, "local synchronization requires SQLite autocommit mode");
  expect_ok(tessoradb_transaction_commit_v1(transaction, &error), error, "commit");
  expect_ok(tessoradb_transaction_release_v1(transaction, &error), error, "release");
  EXPECT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(status(a).pending_commits, 0u);
  EXPECT_EQ(a.rows(), 2);
  // Another database sees both rows on the bucket.
  const Owner b = open("b", TESSORADB_SYNC_MANUAL_V1);
  EXPECT_EQ(b.rows(), 2);
}

// A close called while an explicit sync is held at the bucket waits for the
// sync, which ends with its publication applied, then closes; the handle's
// status then reports the closed database with nothing pending.
TEST_F(LocalCallsDuringBucketIo, ACloseWaitsForAnExplicitSyncAtTheBucket) {
  const Owner a = open("a", TESSORADB_SYNC_MANUAL_V1);
  a.execute("CREATE TABLE t(v TEXT)");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);

  a.insert("published while held");
  latch_->arm(BucketOperation::Put);
  std::uint32_t outcome = 0;
  std::thread syncing([&] { outcome = sync(a); });
  latch_->wait_until_held();
  std::atomic<bool> closed{false};
  std::int32_t close_code = -1;
  std::string close_message;
  std::thread closing([&] {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    close_code = unless_hung([&] { return tessoradb_database_close_v1(a.handle, &error); });
    close_message = take_reported(error).message;
    closed.store(true);
  });
  // Not a measurement: a close that did not wait would have freed the
  // session under the held sync well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load()) << "the close did not wait for the sync";
  latch_->release();
  syncing.join();
  closing.join();

  EXPECT_EQ(outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(close_code, 0) << close_message;
  const TessoraDbDatabaseStatusV1 after = status(a);
  EXPECT_EQ(after.closed, 1u);
  EXPECT_EQ(after.pending_commits, 0u);
}

// A database following another one's publications: its automatic resync
// is held while it reads the bucket, and meanwhile the database and its
// connection read, and the connection commits. That commit is replayed onto
// the pulled head, as it would have run there had it waited for the pull:
// no conflict for the host, and it is published after.
TEST_F(LocalCallsDuringBucketIo, AnAutomaticResyncHoldsNothingLocal) {
  const Owner a = open("a", TESSORADB_SYNC_MANUAL_V1);
  a.execute("CREATE TABLE t(v TEXT)");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
  const Owner b = open("b", TESSORADB_SYNC_AUTOMATIC_V1);
  const Owner on_b = connect(b);
  EXPECT_EQ(b.rows(), 0);

  a.insert("pulled while held");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
  latch_->arm(BucketOperation::Get);
  latch_->wait_until_held();
  EXPECT_EQ(b.rows(), 0);
  EXPECT_EQ(on_b.rows(), 0);
  on_b.insert("on b");
  EXPECT_EQ(b.rows(), 1);
  latch_->release();

  const auto give_up = std::chrono::steady_clock::now() + kHungAfter;
  for (;;) {
    const TessoraDbDatabaseStatusV1 now = status(b);
    ASSERT_EQ(now.has_conflict_revision, 0u) << "the commit made during the pull conflicted";
    if (now.pending_commits == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "b never settled";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(b.rows(), 2);
  EXPECT_EQ(on_b.rows(), 2);
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PULLED_V1);
  EXPECT_EQ(a.rows(), 2);
}

// An explicit sync with nothing to publish pulls the remote head: while it
// reads the bucket the database handle it was called on and its connection
// read and commit, and the commits are replayed onto the pulled head.
TEST_F(LocalCallsDuringBucketIo, AnExplicitResyncHoldsNothingLocal) {
  const Owner a = open("a", TESSORADB_SYNC_MANUAL_V1);
  a.execute("CREATE TABLE t(v TEXT)");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
  const Owner b = open("b", TESSORADB_SYNC_MANUAL_V1);
  const Owner on_b = connect(b);
  a.insert("pulled while held");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);

  latch_->arm(BucketOperation::Get);
  std::uint32_t outcome = 0;
  std::thread syncing([&] { outcome = sync(b); });
  latch_->wait_until_held();
  EXPECT_EQ(b.rows(), 0);
  EXPECT_EQ(on_b.rows(), 0);
  b.insert("on the database");
  on_b.insert("on the connection");
  EXPECT_EQ(b.rows(), 2);
  latch_->release();
  syncing.join();

  EXPECT_EQ(outcome, TESSORADB_SYNC_PULLED_V1);
  EXPECT_EQ(b.rows(), 3);
  EXPECT_EQ(on_b.rows(), 3);
  EXPECT_EQ(status(b).pending_commits, 2u);
}

// An explicit sync's local step is held (a slow store write holds the
// database owner with the step's barrier up); a commit through the database
// handle waits for the step, holding the handle's entry lock and the
// database's operation lock, and a read through the same handle is answered
// meanwhile from local storage, before the commit.
TEST_F(LocalCallsDuringBucketIo,
       AReadThroughTheHandleDoesNotQueueBehindACommitWaitingForASyncStep) {
  const Owner a = open("a", TESSORADB_SYNC_MANUAL_V1);
  a.execute("CREATE TABLE t(v TEXT)");
  ASSERT_EQ(sync(a), TESSORADB_SYNC_PUBLISHED_V1);
  a.insert("frozen by the sync");
  const std::int64_t before = a.rows();

  auto entry = abi::database_registry().lookup(a.handle);
  ASSERT_TRUE(entry.has_value());
  std::optional<interface::held_steps::BusyDatabaseOwner> busy;
  busy.emplace((*entry)->hook_session);
  std::uint32_t outcome = 0;
  std::thread syncing([&] { outcome = sync(a); });
  busy->wait_for_barrier();
  std::thread committing([&] { a.insert("committed beside the step"); });
  // Gives the commit time to reach the step's barrier; the read must not
  // depend on it either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto read = std::async(std::launch::async, [&] { return a.rows(); });
  const bool in_time = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the read queued behind the commit waiting for the sync's step";
  busy.reset();
  committing.join();
  syncing.join();
  EXPECT_EQ(read.get(), before);
  EXPECT_EQ(outcome, TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_EQ(a.rows(), before + 1);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::local_calls_during_bucket_io
