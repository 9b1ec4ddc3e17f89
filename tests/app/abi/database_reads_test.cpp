// Plain reads through a database handle are answered without the handle's
// entry lock or the database's operation lock, on read connections of the
// database's own. What they must still keep: a read after a committed write
// sees it, a close waits for a read under way and refuses later ones, and
// the host's view of the database (status, refusals) stays as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "app/abi/abi_test_support.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::database_reads {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int rc = -1;
  std::string message;
  std::int64_t value = 0;
};

Answer execute(std::uint64_t database, const std::string& sql) {
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.rc = tessoradb_database_execute_v1(database, text_slice(sql), nullptr, &result,
                                            sizeof result, &error);
  answer.message = take_reported(error).message;
  return answer;
}

// A query's single integer answer.
Answer query_integer(std::uint64_t database, const std::string& sql) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  Answer answer;
  answer.rc = tessoradb_database_query_v1(database, text_slice(sql), nullptr, &rows, &error);
  answer.message = take_reported(error).message;
  if (answer.rc != 0) return answer;
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  EXPECT_EQ(tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), 0);
  EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
  answer.value = value.integer_value;
  return answer;
}

std::uint64_t connection_count(std::uint64_t database) {
  TessoraDbDatabaseStatusV1 status;
  tessoradb_database_status_init_v1(&status);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_database_status_v1(database, &status, sizeof status, &error), 0)
      << take_reported(error).message;
  return status.open_connections;
}

TEST(DatabaseReads, AReadAfterACommittedWriteSeesIt) {
  test::ScratchDirectory scratch;
  const std::uint64_t database = open_database(scratch / "db");
  ASSERT_EQ(execute(database, "CREATE TABLE t(v INTEGER)").rc, 0);
  // On one thread: each count follows the insert before it.
  for (int inserted = 1; inserted <= 50; ++inserted) {
    ASSERT_EQ(execute(database, "INSERT INTO t(v) VALUES (1)").rc, 0);
    const Answer counted = query_integer(database, "SELECT count(*) FROM t");
    ASSERT_EQ(counted.rc, 0) << counted.message;
    ASSERT_EQ(counted.value, inserted);
  }
  // Across threads: a reader that learns of a commit from the writer sees
  // at least that commit, whichever read connection it is given.
  std::atomic<std::int64_t> committed{50};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int index = 0; index < 200; ++index) {
      if (execute(database, "INSERT INTO t(v) VALUES (1)").rc != 0) break;
      committed.fetch_add(1);
    }
    writing = false;
  });
  std::atomic<int> stale{0};
  std::atomic<int> failed{0};
  auto read = [&] {
    while (writing.load()) {
      const std::int64_t known = committed.load();
      const Answer counted = query_integer(database, "SELECT count(*) FROM t");
      if (counted.rc != 0) {
        ++failed;
      } else if (counted.value < known) {
        ++stale;
      }
    }
  };
  std::thread first(read);
  std::thread second(read);
  writer.join();
  first.join();
  second.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(query_integer(database, "SELECT count(*) FROM t").value, 250);
  // The read connections are not the host's: the status counts what it did
  // before any read.
  EXPECT_EQ(connection_count(database), 1u);
  ASSERT_EQ(tessoradb_database_close_v1(database, nullptr), 0);
  ASSERT_EQ(tessoradb_database_release_v1(database, nullptr), 0);
}

TEST(DatabaseReads, ACloseWaitsForAReadUnderWayAndRefusesLaterOnes) {
  test::ScratchDirectory scratch;
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t database = open_database(scratch / ("db" + std::to_string(round)));
    ASSERT_EQ(execute(database, "CREATE TABLE t(v INTEGER)").rc, 0);
    // Long enough to be under way when the close comes, in most rounds.
    const std::string slow =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000) "
        "SELECT count(*) FROM c";
    auto reading = std::async(std::launch::async, [&] { return query_integer(database, slow); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    ASSERT_EQ(tessoradb_database_close_v1(database, &error), 0) << take_reported(error).message;
    // Either the read came first and answered in full, or the close did.
    const Answer read = reading.get();
    if (read.rc == 0) {
      EXPECT_EQ(read.value, 400000);
    } else {
      EXPECT_EQ(read.message, "database is closed");
    }
    const Answer later = query_integer(database, "SELECT count(*) FROM t");
    EXPECT_NE(later.rc, 0);
    EXPECT_EQ(later.message, "database is closed");
    ASSERT_EQ(tessoradb_database_release_v1(database, &error), 0) << take_reported(error).message;
    const Answer released = query_integer(database, "SELECT count(*) FROM t");
    EXPECT_EQ(released.message, "database handle is invalid or released");
  }
}

// A transaction handle's owner refuses its other work while the
// transaction is open, reads included, and reads again once it ended.
TEST(DatabaseReads, AnOpenTransactionStillRefusesReadsThroughItsDatabase) {
  test::ScratchDirectory scratch;
  const std::uint64_t database = open_database(scratch / "db");
  ASSERT_EQ(execute(database, "CREATE TABLE t(v INTEGER)").rc, 0);
  ASSERT_EQ(query_integer(database, "SELECT count(*) FROM t").value, 0);
  std::uint64_t transaction = 0;
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, 1, &transaction, nullptr), 0);
  const Answer refused = query_integer(database, "SELECT count(*) FROM t");
  EXPECT_NE(refused.rc, 0);
  EXPECT_EQ(refused.message, "database has an active transaction");
  ASSERT_EQ(tessoradb_transaction_commit_v1(transaction, nullptr), 0);
  ASSERT_EQ(tessoradb_transaction_release_v1(transaction, nullptr), 0);
  EXPECT_EQ(query_integer(database, "SELECT count(*) FROM t").rc, 0);
  ASSERT_EQ(tessoradb_database_close_v1(database, nullptr), 0);
  ASSERT_EQ(tessoradb_database_release_v1(database, nullptr), 0);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::database_reads
