/*
 * Exercises a database handle and its extra connections end to end on scratch directories: which
 * SQL each call accepts, row limits, transactions, closing, threads, durable identity, the local
 * budget, and queries through DuckDB. Tests open a database through one helper, often fill a table
 * t with known integers through another, and then compare rows or error codes and messages.
 * Results come back as values, so a refusal is checked by its code and text, and a later query
 * shows what the database kept. Tests that need a real DuckDB library skip themselves when the
 * environment names none.
 */
#include "app/sdk/database.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/sdk/connection.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::database_test {
namespace {

using integrator::Bindings;

SqlValue integer(std::int64_t value) {
  return SqlValue::integer(value);
}

// Gives null after recording the failure, so callers check the pointer before using it.
std::unique_ptr<Database> open_database(const std::filesystem::path& path,
                                        const OpenOptions& options = OpenOptions()) {
  auto opened = Database::open_with_options(path, options);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return opened ? std::move(*opened) : nullptr;
}

// A table `t` holding the integers 1 to `count`.
void fill(Database& database, int count) {
  ASSERT_TRUE(database.execute("CREATE TABLE t(v INTEGER)").has_value());
  // Each value is inserted by its own statement and so commits on its own. Filling with 11 makes
  // twelve commits, counting the table's, and filling with 0 only creates the table.
  for (int value = 1; value <= count; ++value) {
    ASSERT_TRUE(
        database.execute("INSERT INTO t(v) VALUES (?)", Bindings::positional({integer(value)})));
  }
}

TEST(DatabaseTest, AnEmptyPathIsRefusedFirst) {
  // The path and the options are both invalid. A row limit of 0 is refused with the same code, so
  // it is the message that shows the path was checked first.
  OpenOptions invalid;
  invalid.connection.maximum_rows = 0;
  const auto refused = Database::open_with_options("", invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_argument");
  EXPECT_EQ(refused.error().message, "database path is empty");
}

TEST(DatabaseTest, ExecuteAndQueryKeepToTheirOwnKindOfSql) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"));
  // One statement inserts two rows, so it reports two changes, and the last rowid is 2 because the
  // keys of an empty table start at 1.
  const auto inserted =
      database->execute("INSERT INTO t(name) VALUES (?), (?)", Bindings::positional({"a", "b"}));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(inserted->changes, 2u);
  EXPECT_EQ(inserted->last_insert_rowid, 2);

  const auto rows = database->query("SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(rows->columns(), (ColumnNames{"id", "name"}));
  EXPECT_EQ(*rows, (std::vector<std::vector<SqlValue>>{{integer(1), "a"}, {integer(2), "b"}}));

  struct Refusal {
    bool as_query;
    const char* sql;
    std::string_view code;
  };
  const std::vector<Refusal> refusals = {
      {false, "SELECT 1", "read_in_execute"},
      {false, "EXPLAIN DELETE FROM t", "read_in_execute"},
      {true, "DELETE FROM t", "write_in_query"},
      {true, "PRAGMA user_version = 3", "write_in_query"},
      {true, "PRAGMA foreign_keys = ON", "write_in_query"},
      {true, "BEGIN", "transaction_control_sql"},
      {false, "  -- comment\n COMMIT", "transaction_control_sql"},
      {true, "SELEC 1", "sqlite_error"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.sql);
    const auto code = refusal.as_query ? database->query(refusal.sql).error().code
                                       : database->execute(refusal.sql).error().code;
    EXPECT_EQ(code, refusal.code);
  }
  // Nothing above changed the table.
  EXPECT_EQ(database->query("SELECT count(*) FROM t")->rows()[0], std::vector{integer(2)});
  EXPECT_TRUE(database->query("PRAGMA user_version").has_value());
  EXPECT_TRUE(database->execute("PRAGMA user_version = 3").has_value());
  EXPECT_EQ(database->query("PRAGMA user_version")->rows()[0], std::vector{integer(3)});
}

TEST(DatabaseTest, TheRowLimitAdmitsExactlyMaximumRows) {
  test::ScratchDirectory scratch;
  OpenOptions options;
  options.connection.maximum_rows = 10;
  auto database = open_database(scratch / "db", options);
  ASSERT_NE(database, nullptr);
  // One row more than the limit. Ten rows are returned in full, while the eleventh makes the whole
  // query fail instead of cutting the result short.
  fill(*database, 11);
  EXPECT_EQ(database->query("SELECT v FROM t LIMIT 10")->size(), 10u);
  const auto refused = database->query("SELECT v FROM t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "result_limit_exceeded");
  EXPECT_EQ(refused.error().message, "query returned more than 10 rows");
}

TEST(DatabaseTest, AReleasedTransactionIsRolledBackByTheNextOperation) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  fill(*database, 1);
  ASSERT_TRUE(database->application_transaction_begin(1).has_value());
  ASSERT_TRUE(database->application_transaction_execute("INSERT INTO t(v) VALUES (2)", {}));
  // Gives the transaction up without ending it: SQLite still has it open, which is why the next
  // check finds it active.
  ASSERT_TRUE(database->application_transaction_unsettled().has_value());
  EXPECT_EQ(database->application_transaction_active(), true);
  // The next operation rolls the leftover back before it runs.
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 1u);
  EXPECT_EQ(database->application_transaction_active(), false);

  // Settled when SQLite already left the transaction: nothing to undo.
  ASSERT_TRUE(database->application_transaction_unsettled().has_value());
  EXPECT_TRUE(database->execute("INSERT INTO t(v) VALUES (3)").has_value());
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 2u);
}

TEST(DatabaseTest, TransactionsCommitRollBackAndRefuseWhatTheyCannotRun) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  fill(*database, 0);
  ASSERT_TRUE(database->application_transaction_begin(0).has_value());
  ASSERT_TRUE(database->application_transaction_execute("INSERT INTO t(v) VALUES (1)", {}));
  // The transaction's own uncommitted row is visible to a query made inside it.
  EXPECT_EQ(
      database->application_transaction_query("SELECT v FROM t", {}, QueryEngine::Sqlite)->size(),
      1u);
  // DuckDB reads committed state only: it would not see the row above.
  const auto analytical =
      database->application_transaction_query("SELECT v FROM t", {}, QueryEngine::DuckDb);
  ASSERT_FALSE(analytical.has_value());
  EXPECT_EQ(analytical.error().code, "invalid_state");
  EXPECT_EQ(analytical.error().message, "analytical queries cannot see an open transaction");
  // A COMMIT passed as SQL is refused before it can end the transaction, which stays open; only
  // the commit and rollback methods may end it.
  EXPECT_EQ(database->application_transaction_execute("COMMIT", {}).error().code,
            "transaction_control_sql");
  EXPECT_EQ(database->application_transaction_active(), true);
  // SQLite does not nest transactions, so the second begin fails. The first is unharmed, and its
  // insert is committed just below.
  const auto nested = database->application_transaction_begin(0);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().code, "sqlite_error");
  ASSERT_TRUE(database->application_transaction_commit().has_value());
  EXPECT_EQ(database->application_transaction_active(), false);

  // A second round for rollback: the DELETE is undone, and the one row committed before is still
  // there.
  ASSERT_TRUE(database->application_transaction_begin(2).has_value());
  ASSERT_TRUE(database->application_transaction_execute("DELETE FROM t", {}));
  ASSERT_TRUE(database->application_transaction_rollback().has_value());
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 1u);
}

// Plain queries run on read connections of the database's own, beside its
// writes; while a transaction is open on the database they stay where its
// own uncommitted writes are. The read connections are not counted as the
// host's.
TEST(DatabaseTest, QueriesInsideATransactionSeeItsOwnWrites) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  fill(*database, 1);
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 1u);
  ASSERT_TRUE(database->application_transaction_begin(0).has_value());
  ASSERT_TRUE(database->application_transaction_execute("INSERT INTO t(v) VALUES (2)", {}));
  // One committed row and one uncommitted make 2. A separate read connection would see only the
  // committed one and answer 1, so this query must run on the connection that holds the
  // transaction.
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 2u);
  ASSERT_TRUE(database->application_transaction_rollback().has_value());
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 1u);

  // A begin that fails leaves the database outside any transaction.
  ASSERT_TRUE(database->application_transaction_begin(0).has_value());
  // The refused second begin does not end the first transaction. The insert of 3 still runs inside
  // it, is seen by the query, and survives the commit.
  EXPECT_FALSE(database->application_transaction_begin(0).has_value());
  ASSERT_TRUE(database->application_transaction_execute("INSERT INTO t(v) VALUES (3)", {}));
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 2u);
  ASSERT_TRUE(database->application_transaction_commit().has_value());
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 2u);

  const auto status = database->status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // Only the database's main connection is counted, although plain queries above ran on read
  // connections too.
  EXPECT_EQ(status->connection_count, 1u);
}

TEST(DatabaseTest, CloseKeepsTheLastStatusAndRefusesLaterOperations) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  fill(*database, 2);
  // Taken while the database is open, to compare with the status that is answered after closing.
  const auto open_status = database->status();
  ASSERT_TRUE(open_status.has_value()) << open_status.error().message;
  EXPECT_FALSE(open_status->closed);
  // Automatic by default, but without a remote there is nothing to sync with.
  EXPECT_EQ(open_status->state, "unbound");
  // The commits made by fill have nowhere to be published, so they are all still pending.
  EXPECT_GT(open_status->pending_commit_count, 0u);
  EXPECT_GE(open_status->connection_count, 1u);

  // Closing twice is allowed, and the second call succeeds as well.
  ASSERT_TRUE(database->close().has_value());
  ASSERT_TRUE(database->close().has_value());
  // A closed database still answers its status. The pending commits and the budget are those from
  // before the close, while the state, the connection count and the remaining delay reflect that
  // nothing is running any more.
  const auto closed = database->status();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->closed);
  EXPECT_EQ(closed->state, "closed");
  EXPECT_EQ(closed->connection_count, 0u);
  EXPECT_EQ(closed->remaining_delay_ms, std::nullopt);
  EXPECT_EQ(closed->pending_commit_count, open_status->pending_commit_count);
  EXPECT_EQ(closed->local_budget_bytes, open_status->local_budget_bytes);

  // Each operation that needs the database is refused with the same code, whether it reads,
  // writes, begins a transaction or opens a connection.
  EXPECT_EQ(database->execute("DELETE FROM t").error().code, "database_closed");
  EXPECT_EQ(database->query("SELECT 1").error().code, "database_closed");
  EXPECT_EQ(database->application_transaction_begin(0).error().code, "database_closed");
  EXPECT_EQ(database->application_transaction_active().error().code, "database_closed");
  EXPECT_EQ(database->connect().error().code, "database_closed");
  // Giving up a transaction is the exception: it succeeds after the close, so a transaction object
  // released late does not turn into an error.
  EXPECT_TRUE(database->application_transaction_unsettled().has_value());
}

TEST(DatabaseTest, OperationsFromSeveralThreadsTakeTurnsWhileStatusAnswers) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  fill(*database, 0);
  // Three writers with twenty inserts each must leave exactly 60 rows. Fewer would mean a lost
  // insert.
  constexpr int kWriters = 3;
  constexpr int kInserts = 20;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference, which holds because the threads are joined before
    // those variables go out of scope.
    writers.emplace_back([&, writer] {
      for (int index = 0; index < kInserts; ++index) {
        const auto done = database->execute("INSERT INTO t(v) VALUES (?)",
                                            Bindings::positional({integer(writer)}));
        // Failures are counted in an atomic and checked on the main thread after the joins.
        if (!done) ++failures;
      }
    });
  }
  // Polls the status for as long as the writers run, so that it is asked in the middle of their
  // operations.
  std::thread observer([&] {
    while (writing.load()) {
      if (!database->status()) ++failures;
    }
  });
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers are joined; the observer's loop ends on this flag, so joining
  // it earlier would never return.
  writing = false;
  observer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(database->query("SELECT v FROM t")->size(),
            static_cast<std::size_t>(kWriters * kInserts));
  // Close races a status reader: the reader sees open or closed, never a
  // session half gone.
  std::thread reader([&] {
    // The attempts may fall before, during or after the close. Status answers in each case, so a
    // single failure here is an error.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto status = database->status();
      if (!status) ++failures;
    }
  });
  ASSERT_TRUE(database->close().has_value());
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(DatabaseTest, TheIdentityIsKeptAcrossOpens) {
  test::ScratchDirectory scratch;
  OpenOptions named;
  // The first open stores this id with the database. It is closed before the next open, so the
  // refusal that follows comes from the id and not from a database still in use.
  named.client_id = "device-1";
  {
    auto database = open_database(scratch / "db", named);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->close().has_value());
  }
  named.client_id = "device-2";
  const auto refused = Database::open_with_options(scratch / "db", named);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "client_id disagrees with the durable database identity");
  // Opening without a client id accepts the stored identity, so a caller need not repeat it. This
  // also shows that the refused open left the database usable.
  EXPECT_NE(open_database(scratch / "db"), nullptr);
}

// A database without a Remote never publishes, so its commits stay pending
// for good: it must take more commits than its budget holds page versions,
// and only an image larger than the budget is refused, with a hint it can
// follow.
TEST(DatabaseTest, WithoutARemoteTheBudgetBoundsTheImageNotTheCommits) {
  test::ScratchDirectory scratch;
  OpenOptions options;
  // The smallest budget the options allow keeps the number of commits needed low.
  options.local_budget_bytes = options.minimum_local_budget_bytes;
  // The budget counted in pages of 65,536 bytes. Three times as many commits are then made: a
  // budget of 100 pages would give 300 inserts, well beyond one page version for each page of
  // budget.
  const std::uint64_t budget_pages = options.local_budget_bytes / 65'536;
  const int commits = static_cast<int>(3 * budget_pages);
  {
    auto database = open_database(scratch / "db", options);
    ASSERT_NE(database, nullptr);
    fill(*database, commits);
    const auto status = database->status();
    ASSERT_TRUE(status.has_value());
    // Strictly greater, because creating the table is a pending commit in addition to the inserts.
    EXPECT_GT(status->pending_commit_count, static_cast<std::uint64_t>(commits));
    // The commits are all still pending, yet the pieces held stay within the budget, so old page
    // versions are not kept for each commit.
    EXPECT_LE(status->resident_piece_bytes, options.local_budget_bytes);

    // An image larger than the budget cannot be held.
    ASSERT_TRUE(database->execute("CREATE TABLE big(b BLOB)"));
    std::optional<TessoraDBError> refused;
    // Each row takes a little over 60,000 bytes, so no two fit in one page of 65,536. One row more
    // than the budget has pages must therefore be refused at the latest, and the loop stops at the
    // first refusal.
    for (std::uint64_t i = 0; i <= budget_pages && !refused; ++i) {
      auto inserted = database->execute("INSERT INTO big(b) VALUES (zeroblob(60000) || ?)",
                                        Bindings::positional({integer(i)}));
      if (!inserted) refused = inserted.error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, "local_budget_exceeded");
    EXPECT_EQ(refused->hint, "Raise OpenOptions.local_budget_bytes and reopen the database.");
    ASSERT_TRUE(database->close());
  }
  // Reopening shows that the refused insert cost none of the earlier commits. The values 1 to n
  // add up to n(n + 1)/2, so 300 inserts would sum to 45,150.
  auto reopened = open_database(scratch / "db", options);
  ASSERT_NE(reopened, nullptr);
  const auto counted = reopened->query("SELECT count(*), sum(v) FROM t");
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  EXPECT_EQ(*counted, (std::vector<std::vector<SqlValue>>{
                          {integer(commits), integer(std::int64_t{commits} * (commits + 1) / 2)}}));
}

TEST(DatabaseConnectionTest, ConnectionsKeepTheirOwnLimitsAndState) {
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  fill(*database, 11);

  ConnectionOptions bounds;
  // One millisecond more than a day, which is over the longest timeout accepted.
  bounds.timeout_ms = 86'400'001;
  EXPECT_EQ(database->connect_with_options(bounds).error().message,
            "connection timeout or result limit is outside the supported bounds");
  // Back to the defaults, so that only the row limit is out of range in the next check.
  bounds = ConnectionOptions();
  bounds.maximum_rows = 0;
  EXPECT_EQ(database->connect_with_options(bounds).error().code, "invalid_argument");

  // The limit belongs to the connection. The same eleven rows that it refuses are returned in full
  // by the database's own query.
  ConnectionOptions small;
  small.maximum_rows = 10;
  auto connection = database->connect_with_options(small);
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  const auto refused = (*connection)->query("SELECT v FROM t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "query returned more than 10 rows");
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 11u);

  // A database without a remote prefetches nothing, whatever the options say.
  const auto status = (*connection)->status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->in_transaction);
  EXPECT_EQ(status->prefetch, std::nullopt);
  EXPECT_TRUE((*connection)->checkpoint().has_value());

  ASSERT_TRUE((*connection)->application_transaction_begin(0).has_value());
  ASSERT_TRUE((*connection)->application_transaction_execute("DELETE FROM t", {}));
  ASSERT_TRUE((*connection)->application_transaction_unsettled().has_value());
  // Asking for the status is not an operation that settles the leftover transaction, so it still
  // shows as open here.
  EXPECT_TRUE((*connection)->status()->in_transaction);
  // The execute first rolls the abandoned DELETE back and then inserts, so 11 + 1 = 12 rows
  // remain. Had the DELETE been kept, there would be only one.
  EXPECT_TRUE((*connection)->execute("INSERT INTO t(v) VALUES (12)").has_value());
  EXPECT_EQ(database->query("SELECT v FROM t")->size(), 12u);

  // As with the database, a second close succeeds and the status is still answered, while queries
  // and checkpoints are refused with the connection's own error.
  ASSERT_TRUE((*connection)->close().has_value());
  ASSERT_TRUE((*connection)->close().has_value());
  EXPECT_TRUE((*connection)->status()->closed);
  EXPECT_EQ((*connection)->query("SELECT 1").error().message, "connection is closed");
  EXPECT_EQ((*connection)->checkpoint().error().code, "connection_closed");
  ASSERT_TRUE(database->close().has_value());
}

TEST(DatabaseConnectionTest, AnImmediateTransactionMakesTheOtherWriterBusy) {
  test::ScratchDirectory scratch;
  OpenOptions options;
  // No waiting for a lock, so the blocked write is refused at once instead of after a timeout.
  options.connection.timeout_ms = 0;
  auto database = open_database(scratch / "db", options);
  ASSERT_NE(database, nullptr);
  fill(*database, 1);
  auto connection = database->connect();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  // No statement is run in this transaction. Beginning it is enough to take the write lock, which
  // the insert below then meets.
  ASSERT_TRUE((*connection)->application_transaction_begin(1).has_value());

  const auto busy = database->execute("INSERT INTO t(v) VALUES (2)");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "database_busy");
  EXPECT_EQ(busy.error().error_class, 1);

  ASSERT_TRUE((*connection)->application_transaction_rollback().has_value());
  // The same insert succeeds once the rollback has released the lock, so the refusal left nothing
  // behind on the database.
  EXPECT_TRUE(database->execute("INSERT INTO t(v) VALUES (2)").has_value());
  ASSERT_TRUE((*connection)->close().has_value());
}

TEST(DatabaseTest, AnalyticalQueriesAnswerAsSqliteDoes) {
  const char* library = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  if (library == nullptr || *library == '\0') GTEST_SKIP() << "no DuckDB library";
  test::ScratchDirectory scratch;
  OpenOptions options;
  options.analytical_engine = library;
  auto database = open_database(scratch / "db", options);
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->execute("CREATE TABLE t(k INTEGER, v TEXT)"));
  ASSERT_TRUE(database->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (2, 'c')"));

  // The ORDER BY fixes the row order and the alias fixes the column name; without them the two
  // engines could differ while both being right.
  const char* sql = "SELECT k, count(*) AS n FROM t GROUP BY k ORDER BY k";
  const auto sqlite = database->query(sql);
  const auto duckdb = database->query_with_engine(sql, {}, QueryEngine::DuckDb);
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message;
  ASSERT_TRUE(duckdb.has_value()) << duckdb.error().message;
  EXPECT_EQ(duckdb->columns(), sqlite->columns());
  // into_values moves the rows out of its result, and the original is const, so a copy is used up
  // instead.
  auto expected = *sqlite;
  EXPECT_EQ(*duckdb, std::move(expected).into_values());

  // The sum is 9223372036854775808, one above the largest signed 64-bit integer. DuckDB can hold
  // it as HUGEINT, but it must be refused here, not wrapped around.
  const auto wide = database->query_with_engine("SELECT CAST(9223372036854775807 AS HUGEINT) + 1",
                                                {}, QueryEngine::DuckDb);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message,
            "an analytical result value does not fit this SDK's integer type");
  // The other end of the range: -9223372036854775808 is a HUGEINT too, but it still fits in 64
  // bits and must be returned, so the value decides and not the column's type.
  const auto lowest = database->query_with_engine(
      "SELECT CAST(-9223372036854775807 AS HUGEINT) - 1", {}, QueryEngine::DuckDb);
  ASSERT_TRUE(lowest.has_value()) << lowest.error().message;
  EXPECT_EQ((*lowest)[0], std::vector{integer(std::numeric_limits<std::int64_t>::min())});
}

// Analytical queries keep what they cost to start between queries; each
// still reads what was committed before it began, a schema change
// included, and a closed database answers them as it answers any query.
TEST(DatabaseTest, AnalyticalQueriesSeeEveryCommitUntilTheDatabaseCloses) {
  const char* library = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  if (library == nullptr || *library == '\0') GTEST_SKIP() << "no DuckDB library";
  test::ScratchDirectory scratch;
  OpenOptions options;
  options.analytical_engine = library;
  auto database = open_database(scratch / "db", options);
  ASSERT_NE(database, nullptr);
  const auto analytical = [&](const char* sql) {
    return database->query_with_engine(sql, {}, QueryEngine::DuckDb);
  };
  ASSERT_TRUE(database->execute("CREATE TABLE t(v INTEGER)"));
  // The query runs after each insert and must include it: the sums are 1, 3 and 6. A state kept
  // from the previous round would be one value behind.
  for (std::int64_t value = 1; value <= 3; ++value) {
    ASSERT_TRUE(database->execute("INSERT INTO t(v) VALUES (?)",
                                  Bindings::positional({integer(value)})));
    const auto sum = analytical("SELECT CAST(sum(v) AS BIGINT) FROM t");
    ASSERT_TRUE(sum.has_value()) << sum.error().message;
    EXPECT_EQ((*sum)[0], std::vector{integer(value * (value + 1) / 2)});
  }
  // A schema change and a write that uses it: the next analytical query must know the new column
  // as well as its contents.
  ASSERT_TRUE(database->execute("ALTER TABLE t ADD COLUMN w TEXT"));
  ASSERT_TRUE(database->execute("UPDATE t SET w = 'x' WHERE v = 2"));
  const auto added = analytical("SELECT v FROM t WHERE w = 'x'");
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ((*added)[0], std::vector{integer(2)});
  // The reverse case: a table that earlier queries read is gone, and it must not be answered from
  // what they kept.
  ASSERT_TRUE(database->execute("DROP TABLE t"));
  const auto dropped = analytical("SELECT count(*) FROM t");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_NE(dropped.error().message.find("tessoradb main schema has no table or view named t"),
            std::string::npos)
      << dropped.error().message;

  ASSERT_TRUE(database->close().has_value());
  // This query touches no table, so an engine still held after the close could answer it. Both
  // engines must instead refuse with the same code and message.
  const auto closed = analytical("SELECT 1");
  const auto closed_sqlite = database->query("SELECT 1");
  ASSERT_FALSE(closed.has_value());
  ASSERT_FALSE(closed_sqlite.has_value());
  EXPECT_EQ(closed.error().code, closed_sqlite.error().code);
  EXPECT_EQ(closed.error().message, closed_sqlite.error().message);
}

TEST(DatabaseTest, WithoutAnyNamedEngineAMissingDefaultLibraryIsUnavailable) {
  // Asks the loader for the same default name first. Where it finds a library, the engine is not
  // missing and the case below cannot arise.
  if (void* found = dlopen("libduckdb.so", RTLD_LAZY | RTLD_LOCAL)) {
    dlclose(found);
    GTEST_SKIP() << "a DuckDB library is on the search path";
  }
  const test::ScopedEnvironment variable("TESSORADB_DUCKDB_LIBRARY");
  // With the variable unset and no engine in the options, only the default library name is left to
  // try.
  variable.unset();
  test::ScratchDirectory scratch;
  auto database = open_database(scratch / "db");
  ASSERT_NE(database, nullptr);
  // The database opens without an engine, and the lack shows only when an analytical query asks
  // for one.
  const auto missing = database->query_with_engine("SELECT 1", {}, QueryEngine::DuckDb);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "analytical_engine_unavailable");
  EXPECT_EQ(missing.error().error_class, 2);
}

// A library that cannot be loaded is an engine that is not there, whichever
// source named it; a named path stays in the message as the caller wrote it.
TEST(DatabaseTest, AnEngineThatCannotBeLoadedIsUnavailableWhoeverNamedIt) {
  test::ScratchDirectory scratch;
  const std::filesystem::path impostor = scratch / "libnot-duckdb.so";
  { std::ofstream(impostor) << "not a shared library\n"; }
  const std::string missing = (scratch / "missing" / "libduckdb.so").string();
  // At most one of option and environment is set, and it names the library; message_start is how
  // the error must begin.
  struct Case {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::string message_start;
  };
  // Two faults, a file that does not exist and a file that is no library, each named once through
  // the options and once through the environment. The first path is relative and must appear
  // unchanged in the message.
  const Case cases[] = {
      {"missing file, options", "missing-engines/libduckdb.so", std::nullopt,
       "could not resolve DuckDB shared library missing-engines/libduckdb.so:"},
      {"missing file, environment", std::nullopt, missing,
       "could not resolve DuckDB shared library " + missing + ":"},
      {"not a library, options", impostor.string(), std::nullopt,
       "failed to load DuckDB shared library "},
      {"not a library, environment", std::nullopt, impostor.string(),
       "failed to load DuckDB shared library "},
  };
  const test::ScopedEnvironment variable("TESSORADB_DUCKDB_LIBRARY");
  // Numbers the databases, so that each case opens a new one: db0, db1, db2 and db3.
  int opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set or removed for every case, so that a path from the case before cannot
    // stand in for the source being tested.
    if (c.environment) {
      variable.set(*c.environment);
    } else {
      variable.unset();
    }
    OpenOptions options;
    options.analytical_engine = c.option;
    auto database = open_database(scratch / ("db" + std::to_string(opened++)), options);
    ASSERT_NE(database, nullptr);
    const auto failed = database->query_with_engine("SELECT 1", {}, QueryEngine::DuckDb);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "analytical_engine_unavailable");
    EXPECT_EQ(failed.error().error_class, 2);
    // Only the beginning is compared, because what follows depends on the system and on the
    // scratch path.
    EXPECT_TRUE(failed.error().message.starts_with(c.message_start)) << failed.error().message;
    // The hint is that of the general error for an unavailable engine, whichever of the two faults
    // occurred.
    EXPECT_EQ(failed.error().hint, errors::analytical_engine_unavailable().hint);
  }
}

}  // namespace
}  // namespace tessoradb::app::database_test
