/*
 * Covers the life of a connection from opening to closing: the two journal profiles, refused names
 * and settings, the rule that a connection belongs to the thread that opened it, and what close
 * does with open transactions and unfinished statements. Close rolls back first and refuses to go
 * on while a cursor still has a live statement. Releasing a cursor or connection on a foreign
 * thread must leave SQLite's objects alone, so those tests reach for the raw handle to clean up.
 * The end checks the helper that turns SQLite codes into errors.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sql/sqlite_connection/connection_fixture.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime {
namespace {

using OpenClose = ConnectionFixture;

TEST_F(OpenClose, BothProfilesOpenAFreshDatabaseWithTheirPragmasVerified) {
  for (const bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "wal" : "rollback");
    // Each profile gets a file of its own, since both runs share the scratch directory.
    SqliteConnection connection = open(wal, false, wal ? "wal.sqlite" : "rollback.sqlite");
    run(connection, "CREATE TABLE t(x)");
    run(connection, "INSERT INTO t VALUES (1)");
    // The profile pragmas are the library's: nobody may touch them now.
    TDB_ASSERT_ERROR(connection.execute("PRAGMA journal_mode", SqliteBindings()),
                     ErrorKind::ContractViolation,
                     "library-owned PRAGMA journal_mode cannot be invoked");
    TDB_ASSERT_OK(connection.close());
  }
}

// The inner block matters: it closes the plain connection before the file is opened again. Its
// CREATE TABLE writes the first pages, and from then on the page size of the file is fixed.
TEST_F(OpenClose, AProfileTheDatabaseCannotTakeIsRefusedAndLeavesNoHandle) {
  {
    Result<SqliteConnection> plain = SqliteConnection::open_unconfigured(config());
    TDB_ASSERT_OK(plain);
    TDB_ASSERT_OK(plain->execute("CREATE TABLE t(x)", SqliteBindings()));
  }
  // A database with SQLite's default page size cannot change it.
  for (const bool wal : {true, false}) {
    TDB_ASSERT_ERROR(SqliteConnection::open(config(), wal), ErrorKind::ContractViolation,
                     "SQLite refused the required page_size setting");
  }
  // An in-memory database keeps its own journal mode.
  TDB_ASSERT_ERROR(SqliteConnection::open(SqliteConfig::memory(), true),
                   ErrorKind::ContractViolation,
                   "SQLite refused the required journal_mode setting");
}

// Each case runs in a process of its own, so these are SQLite's first calls:
// they must start the library once, not race to (ThreadSanitizer sees it).
// Files and writes make SQLite open files and seed its random source.
TEST_F(OpenClose, FirstOpensFromManyThreadsAtOnceStartSqliteOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> opened(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const SqliteConfig file = config("first" + std::to_string(i));
      start.arrive_and_wait();
      Result<SqliteConnection> connection = SqliteConnection::open_unconfigured(file);
      opened[static_cast<std::size_t>(i)] =
          connection && connection->execute("CREATE TABLE t(x)", SqliteBindings()) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened, std::vector<int>(kThreads, 1));
}

// The explicit lengths keep the NUL in the std::string; a plain literal would end at it.
TEST_F(OpenClose, NamesWithANulByteAreRefusedBeforeSqliteIsCalled) {
  TDB_ASSERT_ERROR(SqliteConnection::open(SqliteConfig{std::string("a\0b", 3), std::nullopt}, true),
                   ErrorKind::ContractViolation,
                   "SQLite database name must not contain an embedded NUL byte");
  TDB_ASSERT_ERROR(SqliteConnection::open(config().with_vfs(std::string("v\0", 2)), true),
                   ErrorKind::ContractViolation,
                   "SQLite VFS name must not contain an embedded NUL byte");
  // This name is well formed, so it does reach SQLite, which does not know it. The error kind is
  // therefore Sqlite and not ContractViolation.
  Result<SqliteConnection> unknown = SqliteConnection::open(config().with_vfs("no-such-vfs"), true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Sqlite);
  EXPECT_TRUE(
      unknown.error().message().starts_with("open SQLite connection failed with SQLite code 1: "))
      << unknown.error().message();
}

// The thread check comes before any other check: after close a foreign thread still gets the owner
// message, while the owner is told that the connection is closed.
TEST_F(OpenClose, EveryGuardedOperationRefusesAnotherThreadEvenAfterClose) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(x)");
  Result<SqliteReadCursor> cursor =
      connection.open_read_cursor("SELECT x FROM t", SqliteBindings());
  TDB_ASSERT_OK(cursor);
  const auto refused_elsewhere = [&](const char* when, std::size_t expected) {
    SCOPED_TRACE(when);
    std::vector<TessoraDbRuntimeError> errors;
    std::thread([&] {
      // A call that wrongly succeeds is recorded as an error of another kind, so the loop after
      // the join reports it. The vector needs no lock, because it is read only once the thread has
      // been joined.
      const auto keep = [&errors](const auto& result) {
        if (result) {
          errors.emplace_back(ErrorKind::InternalFailure, "succeeded");
        } else {
          errors.push_back(result.error());
        }
      };
      keep(connection.execute("SELECT 1", SqliteBindings()));
      keep(connection.execute_observed("SELECT 1", SqliteBindings(), nullptr));
      // The empty statement list does not matter, as the refusal comes first.
      keep(connection.transact({}, TransactionMode::Deferred));
      keep(connection.last_insert());
      keep(connection.open_read_cursor("SELECT 1", SqliteBindings()));
      keep(connection.read_cursor_batch(*cursor, 1));
      keep(connection.set_busy_timeout(10));
      keep(connection.in_transaction());
      keep(connection.checkpoint_truncate());
      keep(connection.close());
      keep(connection.statement_info("SELECT 1"));
      keep(connection.statement_readonly("SELECT 1"));
      keep(connection.statement_metadata("SELECT 1"));
      keep(connection.set_authorizer(nullptr));
      keep(connection.statement_pragma("PRAGMA cache_size"));
      keep(connection.begin_initializer());
      keep(connection.main_database_read_only());
      keep(connection.set_commit_hook(nullptr));
      keep(connection.set_rollback_hook(nullptr));
      // Finishing a finished cursor is skipped, which is why 20 refusals are expected while the
      // cursor is open and 19 after it is done.
      if (!cursor->finished()) keep(cursor->finish());
    }).join();
    for (const TessoraDbRuntimeError& error : errors) {
      EXPECT_EQ(error.kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(error.message(), "SQLite connection accessed outside its local owner");
    }
    EXPECT_EQ(errors.size(), expected);
  };
  refused_elsewhere("open", 20);
  TDB_ASSERT_OK(cursor->finish());
  TDB_ASSERT_OK(connection.close());
  refused_elsewhere("closed", 19);
  TDB_ASSERT_ERROR(connection.in_transaction(), ErrorKind::StorageUnavailable,
                   "SQLite connection is closed");
}

TEST_F(OpenClose, CloseRollsBackAnOpenTransactionAndIsIdempotent) {
  {
    SqliteConnection connection = open();
    run(connection, "CREATE TABLE t(x)");
    run(connection, "BEGIN");
    run(connection, "INSERT INTO t VALUES (1)");
    TDB_ASSERT_OK(connection.close());
    // Closing twice succeeds, so callers need not remember whether they already closed.
    TDB_ASSERT_OK(connection.close());
    EXPECT_FALSE(connection.is_open());
  }
  SqliteConnection reopened = open();
  // The table was committed on its own before BEGIN and survives; only the row of the open
  // transaction is gone.
  EXPECT_EQ(run(reopened, "SELECT count(*) FROM t").rows, (std::vector<SqliteRow>{{integer(0)}}));
}

// SQLite asks the authorizer while preparing, so denying everything makes the ROLLBACK that close
// issues fail with code 23, not authorized. Close reports that error but still gives up the
// handle.
TEST_F(OpenClose, CloseStillClosesWhenItsRollbackFailsAndReportsTheRollback) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(x)");
  run(connection, "BEGIN");
  run(connection, "INSERT INTO t VALUES (1)");
  TDB_ASSERT_OK(connection.set_authorizer(
      [](const SqliteAuthorizerRequest&) { return SqliteAuthorizerDecision::Deny; }));
  Result<void> closed = connection.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Sqlite);
  EXPECT_TRUE(
      closed.error().message().starts_with("prepare SQLite statement failed with SQLite code 23"))
      << closed.error().message();
  EXPECT_FALSE(connection.is_open());
}

TEST_F(OpenClose, AnUnfinishedCursorHoldsUpCloseUntilItIsFinished) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(x)");
  run(connection, "INSERT INTO t VALUES (1), (2)");
  Result<SqliteReadCursor> cursor =
      connection.open_read_cursor("SELECT x FROM t", SqliteBindings());
  TDB_ASSERT_OK(cursor);
  // Only one of two rows is read, so the statement stays in the middle of its run.
  TDB_ASSERT_OK(connection.read_cursor_batch(*cursor, 1));

  TDB_ASSERT_ERROR(connection.close(), ErrorKind::ContractViolation,
                   "SQLite connection has unfinished statements");
  // Nothing changed: the connection and the cursor go on working.
  EXPECT_TRUE(connection.is_open());
  run(connection, "INSERT INTO t VALUES (3)");
  // Reading to the end finishes the cursor, which is what lets the next close succeed. The test
  // looks at done and not at the rows, since whether a running SELECT sees a row inserted
  // meanwhile is not defined by SQLite.
  Result<SqliteCursorBatch> rest = connection.read_cursor_batch(*cursor, 10);
  TDB_ASSERT_OK(rest);
  EXPECT_TRUE(rest->done);
  TDB_ASSERT_OK(connection.close());
}

TEST_F(OpenClose, ACursorReleasedOnAnotherThreadLeavesItsStatementAlone) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(x)");
  run(connection, "INSERT INTO t VALUES (1), (2)");
  Result<SqliteReadCursor> cursor = connection.open_read_cursor(
      "SELECT x FROM t WHERE x > ?", SqliteBindings::positional({integer(0)}));
  TDB_ASSERT_OK(cursor);
  TDB_ASSERT_OK(connection.read_cursor_batch(*cursor, 1));
  // The cursor moves into the closure, so it is destroyed with the closure on the new thread. The
  // lambda is mutable because finish changes the cursor.
  std::thread([moved = std::move(*cursor)]() mutable {
    TDB_ASSERT_ERROR(moved.finish(), ErrorKind::ContractViolation,
                     "SQLite connection accessed outside its local owner");
    // Released here, off the owner thread.
  }).join();

  TDB_ASSERT_ERROR(connection.close(), ErrorKind::ContractViolation,
                   "SQLite connection has unfinished statements");
  // The statement is still SQLite's, unfinalized; its owner can end it.
  sqlite3_stmt* left = sqlite3_next_stmt(connection.handle(), nullptr);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(sqlite3_finalize(left), SQLITE_OK);
  TDB_ASSERT_OK(connection.close());
}

TEST_F(OpenClose, ReleasingTheConnectionOnAnotherThreadLeavesTheHandleOpen) {
  // Held by pointer so that another thread can run the destructor. The raw handle is copied first
  // because the object is gone afterwards.
  auto connection = std::make_unique<SqliteConnection>(open());
  sqlite3* const handle = connection->handle();
  std::thread([&connection] { connection.reset(); }).join();
  // The handle was neither closed nor touched; its owner can still close it.
  EXPECT_EQ(sqlite3_close_v2(handle), SQLITE_OK);
}

TEST_F(OpenClose, BusyTimeoutAndCheckpoint) {
  SqliteConnection connection = open();
  // The largest value a 32-bit int holds, which is the type SQLite takes for the timeout. One more
  // would not fit and is refused instead of wrapping to a negative number.
  TDB_ASSERT_OK(connection.set_busy_timeout(2'147'483'647u));
  TDB_ASSERT_ERROR(connection.set_busy_timeout(2'147'483'648u), ErrorKind::ContractViolation,
                   "SQLite busy timeout is out of range");
  run(connection, "CREATE TABLE t(x)");
  run(connection, "INSERT INTO t VALUES (1)");
  const std::filesystem::path log = directory_ / "db.sqlite-wal";
  // The log must hold something first, otherwise the zero size after the checkpoint would prove
  // nothing.
  EXPECT_GT(std::filesystem::file_size(log), 0u);
  Result<CheckpointCounts> counts = connection.checkpoint_truncate();
  TDB_ASSERT_OK(counts);
  // Truncated: the log is empty when the counts are taken.
  EXPECT_EQ(counts->log_frames, 0);
  EXPECT_EQ(counts->checkpointed_frames, 0);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  // BEGIN alone has read and written nothing, yet the transaction counts as open and the
  // checkpoint is refused.
  run(connection, "BEGIN");
  TDB_ASSERT_ERROR(connection.checkpoint_truncate(), ErrorKind::ContractViolation,
                   "checkpoint requires no open transaction");
  Result<bool> read_only = connection.main_database_read_only();
  TDB_ASSERT_OK(read_only);
  EXPECT_FALSE(*read_only);
}

// Without a handle the code passed in is used. The detail splits it into primary and extended
// code: 266 is 10 + 256, and its low byte gives 10.
TEST(SqliteFailure, ReadsTheHandleOrFallsBackToTheCode) {
  const TessoraDbRuntimeError without = sqlite_failure(nullptr, "open SQLite connection", 266);
  EXPECT_EQ(without.kind(), ErrorKind::Sqlite);
  EXPECT_EQ(without.message(),
            "open SQLite connection failed with SQLite code 266: database handle unavailable");
  EXPECT_EQ(without.detail(), (ErrorDetail{ErrorDetail::Sqlite{10, 266}}));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_extended_result_codes(db, 1);
  EXPECT_NE(sqlite3_exec(db, "SELECT * FROM missing", nullptr, nullptr, nullptr), SQLITE_OK);
  // The code passed is 0, but the message says 1: with a handle, the error SQLite recorded there
  // wins over the argument.
  const TessoraDbRuntimeError with = sqlite_failure(db, "prepare SQLite statement", 0);
  EXPECT_EQ(with.message(),
            "prepare SQLite statement failed with SQLite code 1: no such table: missing");
  EXPECT_EQ(with.detail(), (ErrorDetail{ErrorDetail::Sqlite{1, 1}}));
  sqlite3_close(db);
}

}  // namespace
}  // namespace tessoradb::runtime
