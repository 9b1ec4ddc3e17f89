/*
 * Checks how a connection's authorizer treats statements: which it refuses, which settings it
 * records for replay, which changes it notes as not reproducible, and how an application callback
 * joins in. The fixture creates the schema through a separate connection, and each test then opens
 * its own. Tests run statements and afterwards inspect the connection's settings, its context note
 * and its context-change flag. The order of statements matters, because settings and the note
 * build up over a connection's life while the flag speaks of the latest statement.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sql/sqlite_connection/connection_fixture.hpp"

namespace tessoradb::runtime {
namespace {

constexpr const char* kTempNote =
    "a TEMP schema change made connection context that replay cannot reproduce";

class Authorizer : public ConnectionFixture {
 protected:
  void SetUp() override {
    // This connection is local to SetUp, so what it did leaves no settings, note or flag on the
    // connection a test opens later.
    SqliteConnection setup = open();
    // The default on z lets the tests insert x alone, and its NOT NULL gives the DROP NOT NULL
    // case a constraint to remove.
    run(setup, "CREATE TABLE t(x, y, z NOT NULL DEFAULT 0)");
    // The second column shares its name with SQLite's temp schema, so that a check which confuses
    // the two shows up when the column is dropped.
    run(setup, "CREATE TABLE d(a, \"temp\")");
    run(setup, "CREATE INDEX t_x ON t(x)");
  }

  struct Case {
    std::string sql;
    bool refused;
  };
  // Every way to write the main database, and what stays allowed.
  static std::vector<Case> main_database_writes() {
    // The order relies on refused statements changing nothing: had the rename of t to u gone
    // through, the later cases on t would fail for lack of the table. The allowed CREATE TEMP
    // TABLE at the end leaves scratch behind, which the exact-revision test goes on to use.
    return {
        {"SELECT * FROM t", false},
        {"PRAGMA cache_size=100", false},
        {"PRAGMA user_version", false},
        {"INSERT INTO t(x) VALUES (1)", true},
        {"UPDATE t SET x = 1", true},
        {"DELETE FROM t", true},
        {"CREATE TABLE u(x)", true},
        {"CREATE INDEX t_y ON t(y)", true},
        {"DROP INDEX t_x", true},
        {"REINDEX t", true},
        {"ANALYZE", true},
        {"ALTER TABLE t ADD COLUMN w", true},
        {"ALTER TABLE t RENAME TO u", true},
        {"ALTER TABLE t RENAME COLUMN x TO w", true},
        {"ALTER TABLE t DROP COLUMN y", true},
        {"ALTER TABLE t ALTER COLUMN z DROP NOT NULL", true},
        {"ALTER TABLE t ALTER COLUMN y SET NOT NULL", true},
        {"ALTER TABLE d DROP COLUMN \"temp\"", true},
        {"PRAGMA user_version=5", true},
        {"PRAGMA user_version=''", true},
        {"PRAGMA optimize", true},
        {"CREATE TEMP TABLE scratch(x)", false},
    };
  }

  // Runs the whole list on one connection. The refused cases must all fail with the same kind and
  // message, so the caller passes the pair that belongs to its mode.
  static void expect_writes_refused(SqliteConnection& connection, ErrorKind kind,
                                    const std::string& message) {
    for (const Case& c : main_database_writes()) {
      SCOPED_TRACE(c.sql);
      Result<SqliteRows> result = connection.execute(c.sql, SqliteBindings());
      if (c.refused) {
        TDB_ASSERT_ERROR(result, kind, message);
      } else {
        TDB_ASSERT_OK(result);
      }
    }
  }
};

TEST_F(Authorizer, RefusesWhatTheSingleMainDatabaseProfileExcludes) {
  SqliteConnection connection = open();
  struct Refusal {
    std::string sql;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"ATTACH 'other.db' AS other", "ATTACH is outside the single-main-database profile"},
      {"DETACH other", "DETACH is outside the single-main-database profile"},
      {"PRAGMA page_size", "library-owned PRAGMA page_size cannot be invoked"},
      {"PRAGMA Journal_Mode=WAL", "library-owned PRAGMA journal_mode cannot be invoked"},
      {"PRAGMA main.synchronous=1", "library-owned PRAGMA synchronous cannot be invoked"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "library-owned PRAGMA wal_checkpoint cannot be invoked"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.sql);
    TDB_ASSERT_ERROR(connection.execute(refusal.sql, SqliteBindings()),
                     ErrorKind::ContractViolation, refusal.message);
    // An attempt is a context change even when it was refused.
    EXPECT_TRUE(connection.take_context_change_attempted());
  }
  // The flag and the note are separate: refused statements raised the flag each time, yet nothing
  // took effect that a replay would miss.
  EXPECT_EQ(connection.context_note(), std::nullopt);
}

TEST_F(Authorizer, AnExactRevisionSessionCannotWriteTheMainDatabase) {
  SqliteConnection connection = open(true, true);
  expect_writes_refused(connection, ErrorKind::ReadOnlyRevision,
                        "exact-revision session cannot write the main database");
  // The note comes from the CREATE TEMP TABLE that ends the shared list; that statement is
  // allowed, but replay cannot repeat it.
  EXPECT_EQ(connection.context_note(), kTempNote);
  // The temp database is not the main one.
  run(connection, "INSERT INTO scratch VALUES (1)");
  // The same kind of ALTER is refused on t, so what counts is the database that holds the table,
  // not the kind of statement.
  run(connection, "ALTER TABLE scratch ADD COLUMN w");
}

TEST_F(Authorizer, TheConnectionInitializerCannotMutateTheMainDatabase) {
  SqliteConnection connection = open();
  TDB_ASSERT_OK(connection.begin_initializer());
  // Initializers do not nest. The failed second call leaves the first one active, as the refusals
  // that follow show.
  TDB_ASSERT_ERROR(connection.begin_initializer(), ErrorKind::ContractViolation,
                   "connection initializer is already active");
  expect_writes_refused(connection, ErrorKind::ContractViolation,
                        "connection initializer cannot mutate the main database");
  // Settings are still recorded; context notes are not made.
  run(connection, "PRAGMA cache_size='1 2'");
  // The shared list has created a temp table by now, which outside an initializer would have left
  // a note.
  EXPECT_EQ(connection.context_note(), std::nullopt);
  EXPECT_EQ(connection.settings(), (std::vector<std::string>{"PRAGMA cache_size='100'"}));
  connection.end_initializer();
  // The shared list had this very INSERT refused; it passes once the initializer has ended.
  run(connection, "INSERT INTO t(x) VALUES (1)");
}

TEST_F(Authorizer, DroppingAColumnNamedTempIsNoTempSchemaChange) {
  SqliteConnection connection = open();
  // Dropping a column opens the temp database, which on its own counts as a
  // context change once; open it first.
  run(connection, "SELECT * FROM temp.sqlite_master");
  EXPECT_TRUE(connection.take_context_change_attempted());
  run(connection, "ALTER TABLE d DROP COLUMN \"temp\"");
  // The temp database is already open, so a raised flag could come only from the column's name
  // being taken for the temp schema.
  EXPECT_FALSE(connection.take_context_change_attempted());
  EXPECT_EQ(connection.context_note(), std::nullopt);
  run(connection, "CREATE TEMP TABLE scratch(x, y)");
  EXPECT_TRUE(connection.take_context_change_attempted());
  EXPECT_EQ(connection.context_note(), kTempNote);
  run(connection, "ALTER TABLE scratch DROP COLUMN y");
  // Here the table itself lives in the temp schema, so dropping an ordinary column does count as a
  // change.
  EXPECT_TRUE(connection.take_context_change_attempted());
}

TEST_F(Authorizer, ChangeCountStandInsLeaveTheTempDatabaseToTheNextStatement) {
  SqliteConnection connection = open();
  run(connection, "BEGIN");
  // A stand-in for a count query prepares nothing: the statement after it
  // still sees the temp database come into being, and only once.
  (void)connection.change_counts();
  run(connection, "SELECT * FROM temp.sqlite_master");
  EXPECT_TRUE(connection.take_context_change_attempted());
  (void)connection.change_counts();
  run(connection, "INSERT INTO t(x) VALUES (1)");
  // The temp database came into being two statements earlier, and an insert into a main table is
  // no context change of its own.
  EXPECT_FALSE(connection.take_context_change_attempted());
  (void)connection.change_counts();
  run(connection, "CREATE TEMP TABLE scratch(x)");
  EXPECT_TRUE(connection.take_context_change_attempted());
  run(connection, "ROLLBACK");
}

TEST_F(Authorizer, RecordsReplayableSettingsByKeyAndNotesTheRest) {
  SqliteConnection connection = open();
  run(connection, "PRAGMA cache_size=-2000");
  // Values are recorded as quoted text, whatever form they were written in: -2000 becomes '-2000'.
  EXPECT_EQ(connection.settings(), (std::vector<std::string>{"PRAGMA cache_size='-2000'"}));
  run(connection, "PRAGMA foreign_keys=ON");
  run(connection, "PRAGMA cache_size=500");
  run(connection, "PRAGMA temp.cache_size=50");
  // Setting a key again drops its old entry and appends the new one, so cache_size, though set
  // first, now follows foreign_keys. The schema prefix is part of the key, which is why
  // temp.cache_size has its own entry.
  EXPECT_EQ(connection.settings(),
            (std::vector<std::string>{"PRAGMA foreign_keys='ON'", "PRAGMA cache_size='500'",
                                      "PRAGMA temp.cache_size='50'"}));
  // Inside a transaction SQLite ignores foreign_keys: nothing to record.
  run(connection, "BEGIN");
  run(connection, "PRAGMA foreign_keys=OFF");
  run(connection, "COMMIT");
  EXPECT_EQ(connection.settings().front(), "PRAGMA foreign_keys='ON'");

  // Harmless pragmas leave no trace.
  run(connection, "PRAGMA user_version=7");
  EXPECT_FALSE(connection.take_context_change_attempted());
  EXPECT_EQ(connection.context_note(), std::nullopt);

  run(connection, "PRAGMA legacy_alter_table=ON");
  EXPECT_TRUE(connection.take_context_change_attempted());
  const std::string legacy =
      "PRAGMA legacy_alter_table changed connection context that replay cannot reproduce";
  EXPECT_EQ(connection.context_note(), legacy);
  // The first note is kept.
  run(connection, "CREATE TEMP TABLE scratch(x)");
  EXPECT_EQ(connection.context_note(), legacy);
  run(connection, "INSERT INTO scratch VALUES (1)");
  // The CREATE TEMP TABLE two statements back raised the flag and nobody read it, yet it is down
  // now: the INSERT started afresh.
  EXPECT_FALSE(connection.take_context_change_attempted());

  // A statement refused while it prepares records nothing.
  TDB_ASSERT_OK(connection.set_authorizer([](const SqliteAuthorizerRequest& request) {
    // The action is SQLite's own numeric code. Denying this one makes the INSERT below fail while
    // it is being prepared.
    return request.action == 18 ? SqliteAuthorizerDecision::Deny : SqliteAuthorizerDecision::Allow;
  }));
  ASSERT_FALSE(connection.execute(
      "WITH s AS (SELECT 1) INSERT INTO t(x) SELECT * FROM pragma_cache_size", SqliteBindings()));
  EXPECT_EQ(connection.settings().size(), 3u);
}

TEST_F(Authorizer, StatementPragmaRunsNothing) {
  SqliteConnection connection = open();
  struct PragmaCase {
    std::string sql;
    std::optional<StatementPragma> expected;
  };
  // The name is returned as spelled. The second member is true for an argument in either form, so
  // table_info(t) has it set although it changes nothing. Even page_size, which execute refuses,
  // can be inspected.
  const std::vector<PragmaCase> cases = {
      {"PRAGMA Cache_Size=10", StatementPragma{"Cache_Size", true}},
      {"PRAGMA table_info(t)", StatementPragma{"table_info", true}},
      {"PRAGMA foreign_keys", StatementPragma{"foreign_keys", false}},
      {"PRAGMA page_size", StatementPragma{"page_size", false}},
      {"SELECT 1", std::nullopt},
      {"INSERT INTO t(x) VALUES (1)", std::nullopt},
  };
  for (const PragmaCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<std::optional<StatementPragma>> pragma = connection.statement_pragma(c.sql);
    TDB_ASSERT_OK(pragma);
    EXPECT_EQ(*pragma, c.expected);
  }
  EXPECT_TRUE(connection.settings().empty());
  // Had the INSERT among the cases been run and not just examined, the count would be 1.
  EXPECT_EQ(run(connection, "SELECT count(*) FROM t").rows, (std::vector<SqliteRow>{{integer(0)}}));
  TDB_ASSERT_ERROR(connection.statement_pragma(" -- nothing"), ErrorKind::ContractViolation,
                   "execute requires exactly one SQL statement");
  // The library's refusals apply even when a statement is only inspected.
  TDB_ASSERT_ERROR(connection.statement_pragma("VACUUM"), ErrorKind::ContractViolation,
                   "VACUUM is outside the single-main-database profile");
}

TEST_F(Authorizer, TheApplicationAuthorizerIsAskedAfterTheLibrary) {
  SqliteConnection connection = open();
  // The callback below holds a reference to this vector, so it must be replaced before the vector
  // goes away; the next set_authorizer call does that.
  std::vector<std::string> pragmas;
  TDB_ASSERT_OK(connection.set_authorizer([&](const SqliteAuthorizerRequest& request) {
    if (request.action == 19) pragmas.emplace_back(request.first_argument);
    return request.action == 21 ? SqliteAuthorizerDecision::Deny : SqliteAuthorizerDecision::Allow;
  }));
  Result<SqliteRows> denied = connection.execute("SELECT 1", SqliteBindings());
  TDB_ASSERT_ERROR(denied, ErrorKind::Sqlite,
                   "prepare SQLite statement failed with SQLite code 23: not authorized");
  // The library's refusal comes first; the application never sees it.
  TDB_ASSERT_ERROR(connection.execute("PRAGMA Page_Size", SqliteBindings()),
                   ErrorKind::ContractViolation,
                   "library-owned PRAGMA page_size cannot be invoked");
  run(connection, "PRAGMA Cache_Size=5");
  // Page_Size is missing because the library refused it first. The application sees the name as
  // the statement spells it, not in lower case.
  EXPECT_EQ(pragmas, (std::vector<std::string>{"Cache_Size"}));

  TDB_ASSERT_OK(
      connection.set_authorizer([](const SqliteAuthorizerRequest&) -> SqliteAuthorizerDecision {
        // The exception must not escape through SQLite's C code; it reaches the caller as an
        // InternalFailure result.
        throw std::runtime_error("boom");
      }));
  TDB_ASSERT_ERROR(connection.execute("SELECT 1", SqliteBindings()), ErrorKind::InternalFailure,
                   "application SQLite authorizer panicked");

  // A null callback removes the application's authorizer, so the row can be stored before column
  // reads are masked.
  TDB_ASSERT_OK(connection.set_authorizer(nullptr));
  run(connection, "INSERT INTO t(x) VALUES (42)");
  // Ignoring a column read makes it read as NULL.
  TDB_ASSERT_OK(connection.set_authorizer([](const SqliteAuthorizerRequest& request) {
    return request.action == 20 ? SqliteAuthorizerDecision::Ignore
                                : SqliteAuthorizerDecision::Allow;
  }));
  // The stored 42 comes back as NULL: Ignore hides the value and lets the statement succeed, where
  // Deny would fail it.
  EXPECT_EQ(run(connection, "SELECT x FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::null()}}));
  TDB_ASSERT_OK(connection.set_authorizer(nullptr));
  run(connection, "SELECT 1");
}

}  // namespace
}  // namespace tessoradb::runtime
