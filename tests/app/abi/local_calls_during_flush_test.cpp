// Local calls that meet another call's flush or write lock. A commit
// answers only once durable, but what it holds while its flush runs is
// nobody else's: with the local store's flush held, reads through the
// database handle and through connections finish, and neither commit
// returns until the flush is let go. A
// write waiting for SQLite's write lock holds back neither the transaction
// it waits for nor the database's reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/abi/abi_test_support.hpp"
#include "runtime/platform/io_error.hpp"
#include "runtime/storage/flush_testing_hooks.hpp"
#include "support/lock_wait_hold.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::local_calls_during_flush {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
  int rc = -1;
  std::string message;
  std::int64_t value = 0;
  Clock::time_point returned;
};

using Execute = int32_t (*)(std::uint64_t, TessoraDbSliceV1, const TessoraDbBindingsV1*,
                            TessoraDbExecuteResultV1*, uint32_t, TessoraDbErrorV1*);
using Query = int32_t (*)(std::uint64_t, TessoraDbSliceV1, const TessoraDbBindingsV1*,
                          std::uint64_t*, TessoraDbErrorV1*);

Answer execute(Execute on, std::uint64_t handle, const std::string& sql) {
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.rc = on(handle, text_slice(sql), nullptr, &result, sizeof result, &error);
  answer.returned = Clock::now();
  answer.message = take_reported(error).message;
  return answer;
}

// The first value of the first row.
Answer query_integer(Query on, std::uint64_t handle, const std::string& sql) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  Answer answer;
  answer.rc = on(handle, text_slice(sql), nullptr, &rows, &error);
  answer.returned = Clock::now();
  answer.message = take_reported(error).message;
  if (answer.rc != 0) return answer;
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  EXPECT_EQ(tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), 0);
  EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
  answer.value = value.integer_value;
  return answer;
}

std::uint64_t connect(std::uint64_t database) {
  std::uint64_t connection = 0;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_database_connect_v1(database, nullptr, &connection, &error), 0)
      << take_reported(error).message;
  return connection;
}

void close_connection(std::uint64_t connection) {
  EXPECT_EQ(tessoradb_connection_close_v1(connection, nullptr), 0);
  EXPECT_EQ(tessoradb_connection_release_v1(connection, nullptr), 0);
}

void close_database(std::uint64_t database) {
  EXPECT_EQ(tessoradb_database_close_v1(database, nullptr), 0);
  EXPECT_EQ(tessoradb_database_release_v1(database, nullptr), 0);
}

// Holds every flush of a local store, once armed, until released; installed
// for the life of the object.
class FlushGate : public HoldingGate {
 public:
  FlushGate() {
    current_ = this;
    runtime::testing_hooks::before_local_flush.store(&FlushGate::hold_flush);
  }
  ~FlushGate() {
    release();
    runtime::testing_hooks::before_local_flush.store(nullptr);
    current_ = nullptr;
  }
  FlushGate(const FlushGate&) = delete;
  FlushGate& operator=(const FlushGate&) = delete;

  // Lets the held flushes, and every later one, fail as the file system
  // would with `code` (an errno value).
  void fail_with(int code) {
    const std::lock_guard lock(mutex_);
    failure_ = code;
    armed_ = false;
    changed_.notify_all();
  }

 private:
  static int hold_flush() {
    FlushGate& gate = *current_;
    std::unique_lock lock(gate.mutex_);
    gate.hold(lock);
    return gate.failure_;
  }

  static inline FlushGate* current_ = nullptr;
  int failure_ = 0;
};

// Holds each local flush, once armed, until the test lets that one pass, so
// that the test can look at other calls while each flush of a sequence is
// held in turn. Installed for the life of the object.
class FlushSteps {
 public:
  FlushSteps() {
    current_ = this;
    runtime::testing_hooks::before_local_flush.store(&FlushSteps::hold_flush);
  }
  ~FlushSteps() {
    finish();
    runtime::testing_hooks::before_local_flush.store(nullptr);
    current_ = nullptr;
  }
  FlushSteps(const FlushSteps&) = delete;
  FlushSteps& operator=(const FlushSteps&) = delete;

  void arm() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Whether a flush is held within `patience`.
  bool wait_until_held(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return arrived_ > passed_; });
  }
  // Lets the longest held flush go.
  void pass_one() {
    const std::lock_guard lock(mutex_);
    if (arrived_ > passed_) ++passed_;
    changed_.notify_all();
  }
  // Lets every flush go, now and later.
  void finish() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  static int hold_flush() {
    FlushSteps& steps = *current_;
    std::unique_lock lock(steps.mutex_);
    if (!steps.armed_) return 0;
    const std::uint64_t turn = ++steps.arrived_;
    steps.changed_.notify_all();
    steps.changed_.wait(lock, [&] { return !steps.armed_ || steps.passed_ >= turn; });
    return 0;
  }

  static inline FlushSteps* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::uint64_t arrived_ = 0;
  std::uint64_t passed_ = 0;
};

TEST(LocalCallsDuringFlush, AHeldFlushHoldsBackItsCommitsAndNoRead) {
  test::ScratchDirectory scratch;
  const std::uint64_t database = open_database(scratch / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database,
                    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)")
                .rc,
            0);
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "INSERT INTO t(v) VALUES (1)").rc,
            0);
  const std::uint64_t writing = connect(database);
  const std::uint64_t reading = connect(database);
  const std::string count = "SELECT count(*) FROM t";
  // The reads' connections open before the flush is held: opening one is
  // not what this shows.
  ASSERT_EQ(query_integer(tessoradb_database_query_v1, database, count).value, 1);
  ASSERT_EQ(query_integer(tessoradb_connection_query_v1, reading, count).value, 1);

  FlushGate gate;
  gate.arm();
  std::atomic<bool> database_committed{false};
  std::atomic<bool> connection_committed{false};
  Answer on_database;
  Answer on_connection;
  std::thread database_writer([&] {
    on_database = execute(tessoradb_database_execute_v1, database, "INSERT INTO t(v) VALUES (2)");
    database_committed = true;
  });
  std::thread connection_writer([&] {
    on_connection =
        execute(tessoradb_connection_execute_v1, writing, "INSERT INTO t(v) VALUES (3)");
    connection_committed = true;
  });
  ASSERT_TRUE(gate.wait_until_held());

  // Reads while the commits wait for their flush, through the database
  // handle (answered on its read connections) and through a connection of
  // the host's. They may see the held commits or not, but they never wait
  // for them.
  const Answer pooled = unless_hung([&] {
    return query_integer(tessoradb_database_query_v1, database, count);
  });
  const Answer extra = unless_hung([&] {
    return query_integer(tessoradb_connection_query_v1, reading, count);
  });
  EXPECT_EQ(pooled.rc, 0) << pooled.message;
  EXPECT_EQ(extra.rc, 0) << extra.message;
  EXPECT_GE(pooled.value, 1);
  EXPECT_GE(extra.value, 1);
  // A commit waiting for the held flush has not been answered.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(database_committed.load());
  EXPECT_FALSE(connection_committed.load());

  gate.release();
  database_writer.join();
  connection_writer.join();
  EXPECT_EQ(on_database.rc, 0) << on_database.message;
  EXPECT_EQ(on_connection.rc, 0) << on_connection.message;
  EXPECT_EQ(query_integer(tessoradb_database_query_v1, database, count).value, 3);
  close_connection(writing);
  close_connection(reading);
  close_database(database);
}

// A flush that fails reaches the caller whose commit it was to make
// durable. A statement on a database handle waits for its flush once it
// let the handle go; a transaction's commit waits for it inside its call.
// Both report the failure alike, and once a flush failed no later commit
// is answered as durable.
TEST(LocalCallsDuringFlush, AFailedFlushFailsItsCommitAndEveryLaterOne) {
  struct Failed {
    int rc = 0;
    std::string message;
  };
  auto commit_with_failed_flush = [](bool in_transaction) {
    test::ScratchDirectory scratch;
    const std::uint64_t database = open_database(scratch / "db");
    EXPECT_EQ(execute(tessoradb_database_execute_v1, database,
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)")
                  .rc,
              0);
    std::uint64_t transaction = 0;
    if (in_transaction) {
      EXPECT_EQ(tessoradb_database_transaction_begin_v1(
                    database, TESSORADB_TRANSACTION_IMMEDIATE_V1, &transaction, nullptr),
                0);
      EXPECT_EQ(
          execute(tessoradb_transaction_execute_v1, transaction, "INSERT INTO t(v) VALUES (1)").rc,
          0);
    }
    Failed failed;
    {
      FlushGate gate;
      gate.arm();
      std::thread writer([&] {
        if (in_transaction) {
          TessoraDbErrorV1 error;
          tessoradb_error_init_v1(&error);
          failed.rc = tessoradb_transaction_commit_v1(transaction, &error);
          failed.message = take_reported(error).message;
        } else {
          const Answer answer =
              execute(tessoradb_database_execute_v1, database, "INSERT INTO t(v) VALUES (1)");
          failed = {answer.rc, answer.message};
        }
      });
      EXPECT_TRUE(gate.wait_until_held());
      gate.fail_with(EIO);
      writer.join();
      // Whatever it was, no commit after the failure is answered durable.
      const Answer later =
          execute(tessoradb_database_execute_v1, database, "INSERT INTO t(v) VALUES (2)");
      EXPECT_NE(later.rc, 0);
    }
    if (in_transaction) {
      EXPECT_EQ(tessoradb_transaction_release_v1(transaction, nullptr), 0);
    }
    (void)tessoradb_database_close_v1(database, nullptr);
    (void)tessoradb_database_release_v1(database, nullptr);
    return failed;
  };
  const Failed left_to_caller = commit_with_failed_flush(false);
  const Failed inline_wait = commit_with_failed_flush(true);
  EXPECT_NE(left_to_caller.rc, 0);
  EXPECT_EQ(left_to_caller.rc, inline_wait.rc);
  EXPECT_EQ(left_to_caller.message, inline_wait.message);
  EXPECT_NE(left_to_caller.message.find(runtime::platform::system_error_text(EIO)),
            std::string::npos)
      << left_to_caller.message;
}

// A transaction begun and rolled back at once, its begin answering.
Answer begin_and_roll_back(std::uint64_t owner, bool on_database) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t transaction = 0;
  Answer answer;
  answer.rc = on_database ? tessoradb_database_transaction_begin_v1(
                                owner, TESSORADB_TRANSACTION_DEFERRED_V1, &transaction, &error)
                          : tessoradb_connection_transaction_begin_v1(
                                owner, TESSORADB_TRANSACTION_DEFERRED_V1, &transaction, &error);
  answer.returned = Clock::now();
  answer.message = take_reported(error).message;
  if (answer.rc == 0) {
    EXPECT_EQ(tessoradb_transaction_rollback_v1(transaction, nullptr), 0);
    EXPECT_EQ(tessoradb_transaction_release_v1(transaction, nullptr), 0);
  }
  return answer;
}

// A database or connection handle shared between threads: one thread's
// commit waits for its held flush while another thread makes a call on the
// same handle that runs on the writer's own connection (a read the
// database's read connections do not answer, such as a PRAGMA or an
// EXPLAIN; a transaction's begin). The call finishes while the flush is
// held; the commit still does not return before it is let go.
TEST(LocalCallsDuringFlush, ACallOnTheWritersOwnHandleDoesNotWaitForItsFlush) {
  struct Case {
    const char* call;
    std::int64_t before;  // what a read answers, before the held commit too
  };
  const Case cases[] = {
      {"PRAGMA user_version", 7},
      {"EXPLAIN SELECT count(*) FROM t", 0},
      {"BEGIN", 0},
  };
  for (const bool on_database : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(on_database ? "database: " : "connection: ") + c.call);
      test::ScratchDirectory scratch;
      const std::uint64_t database = open_database(scratch / "db");
      const std::uint64_t handle = on_database ? database : connect(database);
      const Execute execute_on =
          on_database ? tessoradb_database_execute_v1 : tessoradb_connection_execute_v1;
      const Query query_on =
          on_database ? tessoradb_database_query_v1 : tessoradb_connection_query_v1;
      ASSERT_EQ(execute(execute_on, handle, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)").rc,
                0);
      ASSERT_EQ(execute(execute_on, handle, "PRAGMA user_version = 7").rc, 0);
      ASSERT_EQ(execute(execute_on, handle, "INSERT INTO t(v) VALUES (1)").rc, 0);
      const bool begins = std::string_view(c.call) == "BEGIN";
      auto call = [&] {
        return begins ? begin_and_roll_back(handle, on_database)
                      : query_integer(query_on, handle, c.call);
      };
      ASSERT_EQ(call().value, c.before);

      FlushGate gate;
      gate.arm();
      std::atomic<bool> committed{false};
      Answer written;
      std::thread writer([&] {
        written = execute(execute_on, handle, "INSERT INTO t(v) VALUES (2)");
        committed = true;
      });
      ASSERT_TRUE(gate.wait_until_held());
      // Bounded here rather than by the hang guard: a call that waits for
      // the flush would otherwise wait for as long as the gate is held.
      auto calling = std::async(std::launch::async, call);
      const bool answered = calling.wait_for(10s) == std::future_status::ready;
      EXPECT_TRUE(answered) << "the call waited for another call's flush";
      EXPECT_FALSE(committed.load());
      gate.release();
      const Answer answer = calling.get();
      writer.join();
      EXPECT_EQ(answer.rc, 0) << answer.message;
      EXPECT_EQ(answer.value, c.before);
      EXPECT_EQ(written.rc, 0) << written.message;
      EXPECT_EQ(query_integer(query_on, handle, "SELECT count(*) FROM t").value, 2);
      if (!on_database) close_connection(handle);
      close_database(database);
    }
  }
}

// The commit's flush is waited for after its statement gave the handle
// back, so a close may run meanwhile and tear the database down. The
// writer's wait then outlives what issued it: it still answers only once
// the commit is durable, and the commit is there after reopening.
TEST(LocalCallsDuringFlush, ACloseWhileACommitWaitsForItsFlushLosesNothing) {
  test::ScratchDirectory scratch;
  const std::uint64_t database = open_database(scratch / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database,
                    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)")
                .rc,
            0);
  {
    FlushGate gate;
    gate.arm();
    std::atomic<bool> committed{false};
    Answer written;
    std::thread writer([&] {
      written = execute(tessoradb_database_execute_v1, database, "INSERT INTO t(v) VALUES (1)");
      committed = true;
    });
    ASSERT_TRUE(gate.wait_until_held());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      close_database(database);
      closed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(committed.load());
    gate.release();
    closer.join();
    writer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(written.rc, 0) << written.message;
  }
  const std::uint64_t reopened = open_database(scratch / "db");
  EXPECT_EQ(query_integer(tessoradb_database_query_v1, reopened, "SELECT count(*) FROM t").value,
            1);
  close_database(reopened);
}

// Files under `directory`, however deep.
std::size_t files_under(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

// A sync freezes what it publishes under a bracket that holds the
// database's writes back, and flushes the freeze after letting them go: with
// that flush held, nothing reaches the bucket and the database still
// answers reads; once the flush is let go the sync publishes.
TEST(LocalCallsDuringFlush, ASyncPublishesNothingBeforeItsFreezeIsFlushed) {
  test::ScratchDirectory scratch;
  const std::uint64_t remote = directory_remote(scratch / "bucket");
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  const std::string path = (scratch / "db").string();
  std::uint64_t database = 0;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_open_v1(text_slice(path), remote, &options, &database, &error), 0)
      << take_reported(error).message;
  auto sync = [database] {
    TessoraDbSyncResultV1 result;
    tessoradb_sync_result_init_v1(&result);
    TessoraDbErrorV1 sync_error;
    tessoradb_error_init_v1(&sync_error);
    EXPECT_EQ(tessoradb_database_sync_v1(database, &result, sizeof result, &sync_error), 0)
        << take_reported(sync_error).message;
    const std::uint32_t outcome = result.outcome;
    EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
    return outcome;
  };
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(v INTEGER)").rc, 0);
  ASSERT_EQ(sync(), TESSORADB_SYNC_PUBLISHED_V1);
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "INSERT INTO t(v) VALUES (1)").rc,
            0);
  const std::string count = "SELECT count(*) FROM t";
  ASSERT_EQ(query_integer(tessoradb_database_query_v1, database, count).value, 1);
  const std::size_t published_before = files_under(scratch / "bucket");

  FlushGate gate;
  gate.arm();
  std::atomic<std::uint32_t> outcome{0};
  std::thread syncing([&] { outcome = sync(); });
  ASSERT_TRUE(gate.wait_until_held());
  const Answer read = unless_hung([&] {
    return query_integer(tessoradb_database_query_v1, database, count);
  });
  EXPECT_EQ(read.rc, 0) << read.message;
  EXPECT_EQ(read.value, 1);
  // The step that froze the prefix has ended: the status, which waits for
  // a step under way, answers, with the commit not yet published.
  const auto status = unless_hung([&] {
    TessoraDbDatabaseStatusV1 record;
    tessoradb_database_status_init_v1(&record);
    TessoraDbErrorV1 status_error;
    tessoradb_error_init_v1(&status_error);
    const int rc = tessoradb_database_status_v1(database, &record, sizeof record, &status_error);
    EXPECT_EQ(rc, 0) << take_reported(status_error).message;
    return record;
  });
  EXPECT_EQ(status.pending_commits, 1U);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(files_under(scratch / "bucket"), published_before);
  EXPECT_EQ(outcome.load(), 0U);

  gate.release();
  syncing.join();
  EXPECT_EQ(outcome.load(), TESSORADB_SYNC_PUBLISHED_V1);
  EXPECT_GT(files_under(scratch / "bucket"), published_before);
  close_database(database);
  close_remote(remote);
}

// A transfer on a connection holds SQLite's write lock; a write through the
// database handle waits for it, and a read through the handle comes in
// meanwhile. With the waiting write kept inside its wait, the read sees the
// balance from before and the transaction commits; let go, the write goes
// through on the committed balance.
TEST(LocalCallsDuringFlush, AWriteWaitingForTheWriteLockHoldsBackNeitherTheLockNorReads) {
  test::ScratchDirectory scratch;
  const std::uint64_t database = open_database(scratch / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database,
                    "CREATE TABLE account(id INTEGER PRIMARY KEY, balance INTEGER)")
                .rc,
            0);
  ASSERT_EQ(
      execute(tessoradb_database_execute_v1, database, "INSERT INTO account VALUES (1, 0)").rc, 0);
  const std::string balance = "SELECT balance FROM account WHERE id = 1";
  ASSERT_EQ(query_integer(tessoradb_database_query_v1, database, balance).value, 0);
  const std::uint64_t connection = connect(database);

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t transaction = 0;
  ASSERT_EQ(tessoradb_connection_transaction_begin_v1(
                connection, TESSORADB_TRANSACTION_IMMEDIATE_V1, &transaction, &error),
            0)
      << take_reported(error).message;
  ASSERT_EQ(execute(tessoradb_transaction_execute_v1, transaction,
                    "UPDATE account SET balance = balance - 5 WHERE id = 1")
                .rc,
            0);

  // The write is held inside its wait for the lock while the read and the
  // commit run: neither can need anything it holds, or they would wait with
  // it until the hold gave up.
  test::LockWaitHold hold;
  Answer waiting;
  std::thread waiting_writer([&] {
    waiting = execute(tessoradb_database_execute_v1, database,
                      "UPDATE account SET balance = balance + 7 WHERE id = 1");
  });
  const bool held = hold.wait_until_waiting();
  EXPECT_TRUE(held) << "the write never waited for the lock";
  const Answer read = unless_hung([&] {
    return query_integer(tessoradb_database_query_v1, database, balance);
  });
  const int committed = unless_hung([&] {
    TessoraDbErrorV1 commit_error;
    tessoradb_error_init_v1(&commit_error);
    const int rc = tessoradb_transaction_commit_v1(transaction, &commit_error);
    EXPECT_EQ(rc, 0) << take_reported(commit_error).message;
    return rc;
  });
  EXPECT_FALSE(hold.outlasted()) << "the read or the commit waited for the waiting write";
  hold.release();
  waiting_writer.join();

  EXPECT_EQ(committed, 0);
  EXPECT_EQ(read.rc, 0) << read.message;
  // The write that waited goes through once let go, on the committed
  // balance, within its busy timeout.
  EXPECT_EQ(waiting.rc, 0) << waiting.message;
  EXPECT_EQ(read.value, 0);
  EXPECT_EQ(query_integer(tessoradb_database_query_v1, database, balance).value, 2);

  EXPECT_EQ(tessoradb_transaction_release_v1(transaction, nullptr), 0);
  close_connection(connection);
  close_database(database);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::local_calls_during_flush

namespace tessoradb::app::abi_test::local_calls_during_flush {
namespace {

// A database that follows another's publications by automatic sync pulls
// each one in a rebase: the rebase is begun durably, then the connections
// are switched onto the new head. Every flush of its cycle is held in turn
// (and the publisher's own); meanwhile a read through the follower's handle
// answers, with the rows before the pull or after it, and the pull lands
// once every flush is let go.
TEST(LocalCallsDuringFlush, AFollowersReadsAnswerWhileEachFlushOfItsPullIsHeld) {
  test::ScratchDirectory scratch;
  const std::uint64_t remote = directory_remote(scratch / "bucket");
  auto open_over_remote = [&](const char* name, std::uint32_t mode) {
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.sync_policy.mode = mode;
    options.sync_policy.active_pull_interval_ms = 10;
    options.sync_policy.idle_pull_interval_ms = 20;
    const std::string path = (scratch / name).string();
    std::uint64_t database = 0;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    EXPECT_EQ(tessoradb_open_v1(text_slice(path), remote, &options, &database, &error), 0)
        << take_reported(error).message;
    return database;
  };
  auto sync = [](std::uint64_t database) {
    TessoraDbSyncResultV1 result;
    tessoradb_sync_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    EXPECT_EQ(tessoradb_database_sync_v1(database, &result, sizeof result, &error), 0)
        << take_reported(error).message;
    EXPECT_EQ(tessoradb_sync_result_release_v1(&result), 0);
  };
  const std::string count = "SELECT count(*) FROM t";
  const std::uint64_t publisher = open_over_remote("a", TESSORADB_SYNC_MANUAL_V1);
  ASSERT_EQ(execute(tessoradb_database_execute_v1, publisher, "CREATE TABLE t(v INTEGER)").rc, 0);
  sync(publisher);
  const std::uint64_t follower = open_over_remote("b", TESSORADB_SYNC_AUTOMATIC_V1);
  // The follower's table arrives by itself; its read connection is open
  // from here on.
  const auto deadline = Clock::now() + 30s;
  while (query_integer(tessoradb_database_query_v1, follower, count).rc != 0) {
    ASSERT_LT(Clock::now(), deadline) << "the follower never pulled the table";
    std::this_thread::sleep_for(5ms);
  }

  FlushSteps steps;
  steps.arm();
  std::thread publishing([&] {
    EXPECT_EQ(execute(tessoradb_database_execute_v1, publisher, "INSERT INTO t(v) VALUES (1)").rc,
              0);
    sync(publisher);
  });
  int held = 0;
  std::int64_t seen = 0;
  while (seen == 0) {
    if (!steps.wait_until_held(100ms)) {
      // Nothing held: the follower may not have polled yet.
      seen = query_integer(tessoradb_database_query_v1, follower, count).value;
      if (Clock::now() > deadline + 30s) {
        ADD_FAILURE() << "the follower never pulled the row";
        break;
      }
      continue;
    }
    ++held;
    auto read = std::async(std::launch::async, [&] {
      return query_integer(tessoradb_database_query_v1, follower, count);
    });
    if (read.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "a read of the follower waited for held flush " << held;
      steps.finish();
      read.wait();
      break;
    }
    const Answer answer = read.get();
    EXPECT_EQ(answer.rc, 0) << answer.message;
    seen = answer.value;
    steps.pass_one();
  }
  steps.finish();
  publishing.join();
  EXPECT_GT(held, 0);
  const auto landed = Clock::now() + 30s;
  while (query_integer(tessoradb_database_query_v1, follower, count).value != 1) {
    ASSERT_LT(Clock::now(), landed) << "the pull never landed";
    std::this_thread::sleep_for(5ms);
  }
  close_database(follower);
  close_database(publisher);
  close_remote(remote);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::local_calls_during_flush
